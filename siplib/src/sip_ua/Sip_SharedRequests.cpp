// Sip_SharedRequests.cpp: requests outside dialogs (writing, completing,
// starting, cancelling), the dispatch of the transaction layer's requests,
// responses and errors to what waits for them, and the Reason and Warning
// writers.
#include <algorithm>
#include <utility>

#include "Sip_Shared.h"
#include "Sip_SharedDelivery.h"
#include "orv_base64.h"
#include "orv_incident.h"
#include "orv_random_fortuna.h"
#include "orv_sip_tree.h"

namespace Sip {

namespace {

namespace names = orv::network::sip::names;
using orv::xml::tree;
using Detail::makeDelivery;

// "Request Id" of the logs: a number per handle of the process, never an
// address.
std::atomic<u32> nextRequestNumber{1};

bool isProvisional(const tree& response) noexcept {
  const orv::stable_string& code = response.attributes.get(names::code);
  return !code.empty() && code.ref()[0] == '1';
}

// The position of `id` in a sorted id array, or -1.
i32 positionOf(const orv::array<u32>& ids, u32 id) noexcept {
  const u32* found = std::lower_bound(ids.begin(), ids.end(), id);
  return found != ids.end() && *found == id ? static_cast<i32>(found - ids.begin()) : -1;
}

}  // namespace

u32 Shared::ClientRequestId::takeNumber() noexcept { return nextRequestNumber.fetch_add(1); }

orv::auto_ptr<Shared::ClientRequestId> Shared::writeClientRequest(const RouteSet& routeSet, orv::auto_ptr<tree> request,
                                                                  CSeqSource cseqSource,
                                                                  ResponseHandler responseHandler,
                                                                  ErrorHandler errorHandler) {
  enter("Sip::Shared::writeClientRequest");
  ORV_THROW_IF(!request);
  auto id = orv::make_auto<ClientRequestId>(*this, nullptr);
  fillClientRequestHeaders(routeSet, *request, cseqSource);
  auto record = orv::make_auto<ClientRequest>();
  record->id = id.get();
  record->request = std::move(request);
  record->cseqSource = std::move(cseqSource);
  record->responseHandler = std::move(responseHandler);
  record->errorHandler = std::move(errorHandler);
  const u32 transaction = startClientTransaction(*record->request);
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message("Sip::Shared::writeClientRequest");
    log.set_uint_attribute("Request Id", id->number);
  }
  m_clientRequests.set(transaction, std::move(record));
  return id;
}

u32 Shared::startClientTransaction(const tree& request) {
  enter("Sip::Shared::startClientTransaction");
  return m_transactionLayer.start_client_transaction(request.clone());
}

void Shared::cancelClientRequest(ClientRequestId& id) {
  enter("Sip::Shared::cancelClientRequest");
  for (i32 i = 0; i < m_delayedRequests.size(); ++i) {
    if (m_delayedRequests[i]->id != &id) continue;
    m_delayedRequests.erase(i, 1);
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message("Sip::Shared::cancelClientRequest\nDelayed request cancelled.");
      log.set_uint_attribute("Request Id", id.number);
    }
    return;
  }
  for (i32 i = 0; i < m_clientRequests.size(); ++i) {
    if (m_clientRequests.at_index(i).value->id != &id) continue;
    m_transactionLayer.terminate_client_transaction(m_clientRequests.at_index(i).key);
    m_clientRequests.erase(i);
    if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
      log.append_message("Sip::Shared::cancelClientRequest\nRequest cancelled.");
      log.set_uint_attribute("Request Id", id.number);
    }
    return;
  }
}

void Shared::cancelClientRequest(Dialog& dialog, ClientRequestId& id) {
  enter("Sip::Shared::cancelClientRequest");
  auto* found = m_dialogs.find(dialog.id());
  if (found == nullptr) return;
  DialogState& state = **found;
  for (i32 i = 0; i < state.clientRequestIds.size(); ++i) {
    if (state.clientRequestIds[i] == &id) {
      state.clientRequestIds.erase(i, 1);
      break;
    }
  }
  for (i32 i = 0; i < state.delayedRequests.size(); ++i) {
    if (state.delayedRequests[i]->id == &id) {
      state.delayedRequests.erase(i, 1);
      return;
    }
  }
  for (i32 i = 0; i < state.requests.size(); ++i) {
    if (state.requests.at_index(i).value->id != &id) continue;
    m_transactionLayer.terminate_client_transaction(state.requests.at_index(i).key);
    state.requests.erase(i);
    return;
  }
}

void Shared::cancelCreateDialog(CreateDialogRequestId& id, const Reason& reason, const Warning& warning) {
  enter("Sip::Shared::cancelCreateDialog");
  for (i32 i = 0; i < m_delayedDialogRequests.size(); ++i) {
    if (m_delayedDialogRequests[i]->id != &id) continue;
    // Never sent: nothing to cancel on the wire.
    m_delayedDialogRequests.erase(i, 1);
    return;
  }
  for (i32 i = 0; i < m_dialogCreatingRequests.size(); ++i) {
    DialogCreatingRequest& record = *m_dialogCreatingRequests.at_index(i).value;
    if (record.id != &id) continue;
    record.id = nullptr;
    record.cancelReason = reason;
    record.cancelWarning = warning;
    if (record.cancelState == 0) record.cancelState = 1;
    return;
  }
}

// Dispatch

void Shared::requestHandler(u32 serverTransactionId, orv::auto_ptr<tree> request) {
  enter("Sip::Shared::requestHandler");
  scheduleHeaderCallbacks(*request);
  scheduleBodyCallbacks(*request);
  if (serverTransactionId == 0) return;  // an ACK outside any transaction
  const orv::stable_string& method = request->attributes.get(names::method);
  auto* handler = m_serverRequestHandlers.find(method.ref());
  if (handler == nullptr) return;
  (*handler)->notifier.post(
      makeDelivery(ORV_HERE, [callback = (*handler)->callback, serverTransactionId, owned = std::move(request)]() mutable {
        callback(serverTransactionId, std::move(owned));
      }));
}

void Shared::requestError(u32 serverTransactionId, const ErrorStack& error) {
  enter("Sip::Shared::requestError");
  static_cast<void>(serverTransactionId);
  static_cast<void>(error);
}

void Shared::responseHandler(u32 clientTransactionId, orv::auto_ptr<tree> response) {
  enter("Sip::Shared::responseHandler");
  scheduleHeaderCallbacks(*response);
  scheduleBodyCallbacks(*response);
  const i32 at = m_clientRequests.index_of(clientTransactionId);
  if (at < m_clientRequests.size()) {
    requestResponseHandler(at, std::move(response));
    return;
  }
  const i32 cancel = positionOf(m_cancelRequests, clientTransactionId);
  if (cancel >= 0) {
    if (!isProvisional(*response)) m_cancelRequests.erase(cancel, 1);
    return;
  }
  if (auto log = orv::incident::debug(ORV_HERE, m_logTag)) {
    log.append_message("Sip::Shared::responseHandler\nWarning, response ignored.");
    log.set_attribute("Reason", "The corresponding request was not found.");
  }
}

void Shared::requestResponseHandler(i32 index, orv::auto_ptr<tree> response) {
  enter("Sip::Shared::requestResponseHandler");
  ClientRequest& record = *m_clientRequests.at_index(index).value;
  if (isProvisional(*response)) {
    record.id->notifier.post(makeDelivery(ORV_HERE, [callback = record.responseHandler, owned = std::move(response)]() mutable {
      callback(orv::auto_ptr<tree>(), std::move(owned));
    }));
    return;
  }
  orv::auto_ptr<ClientRequest> finished = std::move(m_clientRequests.at_index(index).value);
  m_clientRequests.erase(index);
  finished->id->notifier.post(makeDelivery(ORV_HERE, [callback = std::move(finished->responseHandler),
                                                       request = std::move(finished->request),
                                                       owned = std::move(response)]() mutable {
    callback(std::move(request), std::move(owned));
  }));
}

void Shared::responseError(u32 clientTransactionId, const ErrorStack& error) {
  enter("Sip::Shared::responseError");
  const i32 at = m_clientRequests.index_of(clientTransactionId);
  if (at < m_clientRequests.size()) {
    orv::auto_ptr<ClientRequest> failed = std::move(m_clientRequests.at_index(at).value);
    m_clientRequests.erase(at);
    failed->id->notifier.post(
        makeDelivery(ORV_HERE, [callback = std::move(failed->errorHandler), error]() { callback(error); }));
    return;
  }
  const i32 cancel = positionOf(m_cancelRequests, clientTransactionId);
  if (cancel >= 0) m_cancelRequests.erase(cancel, 1);
}

void Shared::messageAuthenticate(tree& request) {
  enter("Sip::Shared::messageAuthenticate");
  static_cast<void>(request);
}

void Shared::messagePreSend(tree& message) {
  enter("Sip::Shared::messagePreSend");
  static_cast<void>(message);
}

// Identifiers and header writers

orv::string Shared::newTag() {
  enter("Sip::Shared::newTag");
  // From the secure generator: a peer that could guess our tags could forge
  // requests inside our dialogs.
  orv::u8 bytes[16];
  orv::random::fill(orv::array_ref<orv::u8>(bytes, 16));
  orv::string tag;
  orv::hex::encode_append(tag, orv::array_const_ref<orv::u8>(bytes, 16), orv::hex::upper);
  return tag;
}

void Shared::addReason(tree& message, const Reason& reason) {
  enter("Sip::Shared::addReason");
  requireHeaderText(reason.protocol, "Reason protocol");
  requireHeaderText(reason.cause, "Reason cause");
  requireHeaderText(reason.text, "Reason text");
  orv::string quoted;
  if (!reason.text.empty()) appendQuotedString(quoted, reason.text);
  tree& element = message[names::headers]["Reason-List"].children.emplace_back(orv::stable_string("Reason"));
  element.attributes[names::protocol].value = orv::stable_string(reason.protocol.ref());
  tree& params = element[names::params];
  params.attributes["cause"].value = orv::stable_string(reason.cause.ref());
  if (!quoted.empty()) params.attributes["text"].value = orv::stable_string(quoted.ref());
}

void Shared::addWarning(tree& message, const Warning& warning) {
  enter("Sip::Shared::addWarning");
  if (warning.isEmpty()) return;
  requireHeaderText(warning.text, "Warning text");
  tree& element = message[names::headers]["Warning-List"].children.emplace_back(orv::stable_string("Warning"));
  element.attributes[names::code].set_value(warning.code);
  element.attributes[names::phrase].value = orv::stable_string(warning.text.ref());
}

}  // namespace Sip
