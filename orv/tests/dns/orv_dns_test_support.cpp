#include "orv_dns_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "orv_optional.h"
#include "orv_test_support.h"

namespace orv::network::dns::testing {

void fake_transport::complete(std::size_t i, const std::vector<u8>& bytes, const address& from) {
  started& s = started_.at(i);
  s.running->response.assign(view(bytes));
  s.running->outcome = bytes.empty() ? result::timeout : result::success;
  s.running->responding_server = from;
  if (!bytes.empty()) s.running->note_answered(from);
  completion done = std::move(s.done);
  done(std::move(s.running));
}

namespace {

void put16(std::vector<u8>& out, u16 value) {
  out.push_back(static_cast<u8>(value >> 8));
  out.push_back(static_cast<u8>(value));
}

void put_rr(std::vector<u8>& out, const message_builder::rr& record) {
  const std::vector<u8> owner = message_builder::name(record.name);
  out.insert(out.end(), owner.begin(), owner.end());
  put16(out, record.type);
  put16(out, record.klass);
  put16(out, static_cast<u16>(record.ttl >> 16));
  put16(out, static_cast<u16>(record.ttl));
  put16(out, static_cast<u16>(record.data.size()));
  out.insert(out.end(), record.data.begin(), record.data.end());
}

}  // namespace

message_builder message_builder::answer_to(array_const_ref<u8> query) {
  message_builder built;
  built.id_ = packet_id(query);
  auto_ptr<message> parsed = parse(query);
  if (parsed && !parsed->questions.empty()) {
    const message_question& q = parsed->questions[0];
    built.question(std::string(q.name.data(), q.name.size()), static_cast<u16>(q.type), static_cast<u16>(q.klass));
  }
  return built;
}

message_builder& message_builder::question(const std::string& dotted, u16 type, u16 klass) {
  const std::vector<u8> encoded = name(dotted);
  question_.insert(question_.end(), encoded.begin(), encoded.end());
  put16(question_, type);
  put16(question_, klass);
  ++question_count_;
  return *this;
}

std::vector<u8> message_builder::bytes() const {
  std::vector<u8> out;
  put16(out, id_);
  put16(out, flags_);
  put16(out, question_count_);
  put16(out, static_cast<u16>(answers_.size()));
  put16(out, static_cast<u16>(authority_.size()));
  put16(out, static_cast<u16>(additional_.size()));
  out.insert(out.end(), question_.begin(), question_.end());
  for (const rr& each : answers_) put_rr(out, each);
  for (const rr& each : authority_) put_rr(out, each);
  for (const rr& each : additional_) put_rr(out, each);
  return out;
}

std::vector<u8> message_builder::name(const std::string& dotted) {
  std::vector<u8> out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t end = dotted.find('.', start);
    if (end == std::string::npos) end = dotted.size();
    out.push_back(static_cast<u8>(end - start));
    out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
               dotted.begin() + static_cast<std::ptrdiff_t>(end));
    start = end + 1;
  }
  out.push_back(0);
  return out;
}

std::vector<u8> message_builder::ipv4(u32 address) {
  return {static_cast<u8>(address >> 24), static_cast<u8>(address >> 16), static_cast<u8>(address >> 8),
          static_cast<u8>(address)};
}

std::vector<u8> message_builder::ipv6(const std::string& text) {
  u16 groups[8] = {};
  (void)parse_ipv6(string_const_ref(text.data(), static_cast<i32>(text.size())), groups);
  std::vector<u8> out;
  for (u16 g : groups) put16(out, g);
  return out;
}

std::vector<u8> message_builder::srv(u16 priority, u16 weight, u16 port, const std::string& target) {
  std::vector<u8> out;
  put16(out, priority);
  put16(out, weight);
  put16(out, port);
  const std::vector<u8> encoded = name(target);
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

std::vector<u8> message_builder::naptr(u16 order, u16 preference, const std::string& flags,
                                       const std::string& services, const std::string& regexp,
                                       const std::string& replacement) {
  std::vector<u8> out;
  put16(out, order);
  put16(out, preference);
  for (const std::string* text : {&flags, &services, &regexp}) {
    out.push_back(static_cast<u8>(text->size()));
    out.insert(out.end(), text->begin(), text->end());
  }
  const std::vector<u8> encoded = name(replacement);
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

address ipv4_address(const char* text, u16 port) {
  address made;
  (void)parse_ipv4(string_const_ref(text), made.ipv4);
  made.port = port;
  return made;
}

u32 fake_datagram_socket::flags() {
  return state_->incoming.empty() ? low_latency::socket_flag::read_would_block : 0;
}

low_latency::io_result fake_datagram_socket::read(array_ref<u8> buffer, address* sender) {
  if (state_->incoming.empty()) return {0, low_latency::datagram_read_error::would_block};
  datagram next = std::move(state_->incoming.front());
  state_->incoming.pop_front();
  if (static_cast<i32>(next.bytes.size()) > buffer.size()) return {0, low_latency::datagram_read_error::message_too_long};
  std::memcpy(buffer.data(), next.bytes.data(), next.bytes.size());
  if (sender != nullptr) *sender = next.peer;
  return {static_cast<u32>(next.bytes.size()), low_latency::datagram_read_error::no_error};
}

low_latency::io_result fake_datagram_socket::write(array_const_ref<u8> bytes, const address* destination) {
  state_->sent.push_back(datagram{std::vector<u8>(bytes.begin(), bytes.end()), *destination});
  if (state_->write_code != low_latency::datagram_write_error::no_error) return {0, state_->write_code};
  return {static_cast<u32>(bytes.size()), low_latency::datagram_write_error::no_error};
}

u32 fake_datagram_socket::flags(low_latency::flags_callback&& changed) {
  state_->changed = std::move(changed);
  return flags() | low_latency::socket_flag::write_would_block;
}

u32 fake_stream_socket::flags() { return state_->fail ? low_latency::socket_flag::error : 0; }

low_latency::io_result fake_stream_socket::read(array_ref<u8> buffer) {
  if (state_->to_read.empty()) {
    return {0, state_->close_after_read ? low_latency::stream_io_error::end_of_stream
                                        : low_latency::stream_io_error::would_block};
  }
  const std::size_t n = std::min<std::size_t>(state_->to_read.size(), static_cast<std::size_t>(buffer.size()));
  std::memcpy(buffer.data(), state_->to_read.data(), n);
  state_->to_read.erase(state_->to_read.begin(), state_->to_read.begin() + static_cast<std::ptrdiff_t>(n));
  return {static_cast<u32>(n), low_latency::stream_io_error::no_error};
}

low_latency::io_result fake_stream_socket::write(array_const_ref<u8> bytes) {
  state_->written.insert(state_->written.end(), bytes.begin(), bytes.end());
  return {static_cast<u32>(bytes.size()), low_latency::stream_io_error::no_error};
}

u32 fake_stream_socket::flags(low_latency::flags_callback&& changed) {
  state_->changed = std::move(changed);
  return flags();
}

low_latency::stream_socket fake_communicator::connect_stream(const optional<address>&, const optional<address>& remote,
                                                             const low_latency::stream_options&, string_const_ref) {
  if (!prepare_stream) return {};
  auto state = std::make_shared<fake_stream_socket::shared>();
  state->remote = *remote;
  prepare_stream(*state);
  streams.push_back(state);
  return low_latency::stream_socket(make_auto<fake_stream_socket>(state));
}

low_latency::datagram_socket fake_communicator::listen_datagram(const optional<address>& local,
                                                                const low_latency::datagram_options&,
                                                                string_const_ref) {
  if (refuse_datagrams) return {};
  auto state = std::make_shared<fake_datagram_socket::shared>();
  if (datagram_local_port != 0 && local.has_value()) {
    address bound = *local;
    bound.port = datagram_local_port;
    state->local = bound;
  }
  datagrams.push_back(state);
  return low_latency::datagram_socket(make_auto<fake_datagram_socket>(state));
}

std::shared_ptr<fake_datagram_socket::shared> fake_communicator::sender_of_last() {
  for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) {
    if ((*it)->open && !(*it)->sent.empty()) return *it;
  }
  return nullptr;
}

void fake_communicator::deliver(fake_datagram_socket::shared& socket, std::vector<u8> bytes, const address& from) {
  socket.incoming.push_back(fake_datagram_socket::datagram{std::move(bytes), from});
  if (socket.changed) socket.changed(low_latency::flags_changed_parameters{});
}

bool peer_process::start(const std::vector<std::string>& argv) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  for (const std::string& each : argv) args.push_back(const_cast<char*>(each.c_str()));
  args.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::dup2(pipe_ends[1], 1);
    ::dup2(pipe_ends[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  pid_ = child;
  output_ = pipe_ends[0];
  return true;
}

std::string peer_process::wait_for_line(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (std::size_t end; (end = buffered_.find('\n')) != std::string::npos;) {
      const std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      if (line.find(text) != std::string::npos) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) return "";
    pollfd watched{output_, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return "";
    char chunk[512];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void peer_process::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (output_ >= 0) {
    ::close(output_);
    output_ = -1;
  }
}

bool peer_process::has_exited(int& exit_code) {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

bool has_program(const std::string& name) {
  return testing_support::run_command("command -v " + name + " >/dev/null 2>&1").exit_code == 0;
}

u16 free_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    ::bind(udp, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &length);
    // The same number must be free for TCP too: a name server answers on both.
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool both = ::bind(tcp, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
    ::close(tcp);
    ::close(udp);
    if (both) return ntohs(bound.sin_port);
  }
  return 0;
}

}  // namespace orv::network::dns::testing
