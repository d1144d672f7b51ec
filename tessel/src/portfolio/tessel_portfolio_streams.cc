// The portfolio family's state: the instance's hooks that make, stop and
// delete it.
#include "tessel_portfolio_streams.h"

#include "tessel_instance.h"

namespace tessel {

JPortfolioStreams* JInstance::NewPortfolioStreams(JStreamHeartbeat& heartbeat) {
  return new JPortfolioStreams(heartbeat);
}

void JInstance::DeletePortfolioStreams(JPortfolioStreams* streams) { delete streams; }

void JInstance::ForgetPortfolioStreams() { m_portfolioStreams->Release(m_connectionManager); }

}  // namespace tessel
