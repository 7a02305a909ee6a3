// Certificate decisions: the owner's verdict travels back to the socket by
// a posted message on the socket's loop, from any thread; no verdict is a
// rejection; a socket that let go is not touched.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orv_certificate_async_operation.h"
#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using network::certificate_async_operation;
using network::certificate_verdict_holder;

// What the socket's resumption saw.
struct verdict_log {
  int calls = 0;
  bool accepted = false;
  bool had_client_certificate = false;
  std::thread::id thread;
};

shared_ptr<certificate_async_operation::info> verdict_request(verdict_log& log) {
  shared_ptr<certificate_async_operation::info> made = make_shared<certificate_async_operation::info>();
  made->certificate_chain = make_shared<array<array<unsigned char>>>();
  made->client_certificate_requested = true;
  made->completion_callback = [&log](shared_ptr<certificate_async_operation::info> decided) {
    ++log.calls;
    log.accepted = decided->accepted;
    log.had_client_certificate = static_cast<bool>(decided->client_certificate);
    log.thread = std::this_thread::get_id();
  };
  return made;
}

class CertificateAsyncOperation : public testing::Test {
 protected:
  message_loop loop_;
  testing_support::virtual_clock clock_;
  certificate_verdict_holder holder_;
  verdict_log log_;
};

TEST_F(CertificateAsyncOperation, IgnoredOperationRejectsAfterThePost) {
  holder_.request(verdict_request(log_), [](certificate_async_operation) {});
  EXPECT_EQ(log_.calls, 0);  // never inside the owner's call
  EXPECT_TRUE(holder_.is_waiting());
  clock_.run_for(0);
  EXPECT_EQ(log_.calls, 1);
  EXPECT_FALSE(log_.accepted);
  EXPECT_FALSE(holder_.is_waiting());
}

TEST_F(CertificateAsyncOperation, NoCallbackFailsClosed) {
  holder_.request(verdict_request(log_), nullptr);
  EXPECT_EQ(log_.calls, 0);
  clock_.run_for(0);
  EXPECT_EQ(log_.calls, 1);
  EXPECT_FALSE(log_.accepted);
  // Only a socket built insecure (tests) goes on without a verdict.
  holder_.request(verdict_request(log_), nullptr, certificate_verdict_holder::without_callback::accept_insecure);
  clock_.run_for(0);
  EXPECT_EQ(log_.calls, 2);
  EXPECT_TRUE(log_.accepted);
}

TEST_F(CertificateAsyncOperation, KeptOperationCompletesFromAnotherThread) {
  certificate_async_operation kept;
  holder_.request(verdict_request(log_), [&kept](certificate_async_operation operation) { kept = std::move(operation); });
  ASSERT_TRUE(kept.is_pending());
  EXPECT_TRUE(kept.details().client_certificate_requested);
  clock_.run_for(1000);
  EXPECT_EQ(log_.calls, 0);  // still waiting for the owner
  std::thread owner([&kept] {
    kept.complete(true, make_shared<const public_key_cryptography::pem::binary_data>());
  });
  owner.join();
  EXPECT_FALSE(kept.is_pending());
  clock_.run_for(0);
  EXPECT_EQ(log_.calls, 1);
  EXPECT_TRUE(log_.accepted);
  EXPECT_TRUE(log_.had_client_certificate);
  EXPECT_EQ(log_.thread, std::this_thread::get_id());  // resumed on the socket's thread
  kept.complete(false);  // an empty handle decides nothing more
  clock_.run_for(0);
  EXPECT_EQ(log_.calls, 1);
}

TEST_F(CertificateAsyncOperation, SocketGoneFirstIsNotTouched) {
  certificate_async_operation kept;
  {
    certificate_verdict_holder socket_holder;
    socket_holder.request(verdict_request(log_),
                          [&kept](certificate_async_operation operation) { kept = std::move(operation); });
  }  // the socket closes before the owner answers
  kept.complete(true);
  clock_.run_for(0);
  EXPECT_EQ(log_.calls, 0);
  // The same with a reset holder and a dropped operation.
  holder_.request(verdict_request(log_), [&kept](certificate_async_operation operation) { kept = std::move(operation); });
  holder_.reset();
  kept = certificate_async_operation();
  clock_.run_for(0);
  EXPECT_EQ(log_.calls, 0);
}

TEST(CertificateAsyncOperationClient, CertificateOnlyWhenAcceptedRequestedAndUsable) {
  const std::string pem_text = testing_support::read_test_data("x509-trust/leaf.pem") +
                               testing_support::read_test_data("x509-trust/leaf.key");
  const shared_ptr<const public_key_cryptography::pem::binary_data> with_key =
      make_shared<const public_key_cryptography::pem::binary_data>(
          public_key_cryptography::pem::decode(testing_support::view_of(pem_text)));
  const shared_ptr<const public_key_cryptography::pem::binary_data> without_key =
      make_shared<const public_key_cryptography::pem::binary_data>(public_key_cryptography::pem::decode(
          testing_support::view_of(testing_support::read_test_data("x509-trust/leaf.pem"))));
  struct client_case {
    const char* label;
    bool accepted;
    bool requested;
    shared_ptr<const public_key_cryptography::pem::binary_data> data;
    bool presented;
  };
  const client_case cases[] = {
      {"accepted and requested", true, true, with_key, true},
      {"no certificate request", true, false, with_key, false},
      {"no private key in the data", true, true, without_key, false},
      {"no data", true, true, {}, false},
      {"rejected", false, true, with_key, false},
  };
  for (const client_case& c : cases) {
    SCOPED_TRACE(c.label);
    certificate_async_operation::info decided;
    decided.accepted = c.accepted;
    decided.client_certificate_requested = c.requested;
    decided.client_certificate = c.data;
    const shared_ptr<protocol::tls::private_certificate> made = network::client_certificate_for(decided);
    EXPECT_EQ(static_cast<bool>(made), c.presented);
    if (made) {
      EXPECT_TRUE(made->is_ecdsa());
    }
  }
}

}  // namespace
}  // namespace orv
