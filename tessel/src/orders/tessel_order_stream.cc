// The order-entry stream and the instance operations that route orders to it.
#include "tessel_order_stream.h"

#include "tessel_connection_manager.h"
#include "tessel_instance.h"

namespace tessel {

JOrdersStreamingRequestFactory::~JOrdersStreamingRequestFactory() { ReleaseRequest(); }

bool JOrdersStreamingRequestFactory::SetListener(TesselOrderActionResultListener* listener) {
  listener_.store(listener);
  return listener != nullptr;
}

bool JOrdersStreamingRequestFactory::WithRequest(const std::atomic<JConnectionManager*>& manager, const sockaddr_in&,
                                                 bool, const Send& send) {
  platform::MutexLock guard(lock_);
  JConnectionManager* m = manager.load();
  if (!m || !m->running() || !request_) return false;
  return send(*request_);
}

void JOrdersStreamingRequestFactory::ReleaseRequest() {
  JStreamingOrdersRequest* request;
  {
    platform::MutexLock guard(lock_);
    request = request_;
    request_ = nullptr;
  }
  if (request) request->Release();
}

JOrdersStreamingRequestFactory* JInstance::NewOrderStreaming() { return new JOrdersStreamingRequestFactory(); }

void JInstance::DeleteOrderStreaming(JOrdersStreamingRequestFactory* factory) { delete factory; }

void JInstance::ForgetOrderStream() { m_orderStreaming->ReleaseRequest(); }

bool JInstance::StreamsOrders(TesselOrderActionResultListener* listener) const {
  return !listener || m_orderStreaming->listener() != nullptr;
}

bool JInstance::StreamOrder(const std::function<bool(JStreamingOrdersRequest&)>& send) {
  bool tls = false;
  const sockaddr_in server = OrderServer(&tls);
  return m_orderStreaming->WithRequest(m_connectionManager, server, tls, send);
}

bool JInstance::SetOrderStreamingListener(TesselOrderActionResultListener* listener) {
  return m_orderStreaming->SetListener(listener);
}

}  // namespace tessel
