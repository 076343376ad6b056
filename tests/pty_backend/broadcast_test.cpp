// The output fan-out: order, lag reports, and the end of the channel.
#include <gtest/gtest.h>

#include "pty_backend/broadcast.h"

namespace brinvel::pty_backend {
namespace {

using Ch = Broadcast<int>;
using K = Ch::Received::Kind;

TEST(Broadcast, ReceiverGetsItemsSentAfterItSubscribedInOrder) {
  auto tx = Ch::make(8);
  EXPECT_FALSE(tx.send(1));  // nobody listens: nothing is kept
  auto rx = tx.subscribe();
  tx.send(2);
  tx.send(3);
  EXPECT_EQ(rx.recv().item, 2);
  EXPECT_EQ(rx.recv().item, 3);
  EXPECT_EQ(rx.recv(std::chrono::milliseconds(10)).kind, K::Timeout);
}

TEST(Broadcast, ASlowReceiverLearnsHowManyItSkipped) {
  auto tx = Ch::make(4);
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto lag = rx.recv();
  EXPECT_EQ(lag.kind, K::Lagged);
  EXPECT_EQ(lag.skipped, 6u);
  // Then the oldest item still held.
  for (int want = 6; want < 10; ++want) EXPECT_EQ(rx.recv().item, want);
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterWhatIsLeft) {
  auto tx = std::make_optional(Ch::make(4));
  auto rx = tx->subscribe();
  auto second = *tx;
  tx->send(5);
  tx.reset();
  EXPECT_EQ(rx.recv().item, 5);
  EXPECT_EQ(rx.recv(std::chrono::milliseconds(10)).kind, K::Timeout);  // one sender is left
  second = Ch::Sender();
  EXPECT_EQ(rx.recv().kind, K::Closed);
}

}  // namespace
}  // namespace brinvel::pty_backend
