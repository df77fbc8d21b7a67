/*
 * Checks the channel from make_channel: values arrive in send order, the end shows after the
 * sender closes, an empty channel times out, and a capacity of one blocks a sender until the
 * receiver takes a value or closes.
 */
#include <core/channel.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quelvarn::core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ValuesArriveInOrderAndTheEndFollowsThem) {
    auto [sender, receiver] = make_channel<std::string>();
    EXPECT_TRUE(sender.send("a"));
    EXPECT_TRUE(sender.send("b"));
    sender.close();
    std::optional<std::string> value;
    // receive_for reports the outcome and stores a received value into value.
    EXPECT_EQ(receiver.receive_for(10ms, value), ReceiveOutcome::Value);
    EXPECT_EQ(value, "a");
    EXPECT_EQ(receiver.receive(), "b");
    // Closed comes only after every queued value is taken.
    EXPECT_EQ(receiver.receive_for(10ms, value), ReceiveOutcome::Closed);
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, AnEmptyChannelTimesOut) {
    auto [sender, receiver] = make_channel<int>();
    std::optional<int> value;
    EXPECT_EQ(receiver.receive_for(1ms, value), ReceiveOutcome::TimedOut);
    EXPECT_FALSE(value.has_value());
}

// A sender blocked on a full channel must not outlive the receiver's interest.
TEST(Channel, ASenderWaitingForRoomGivesUpWhenTheReceiverLeaves) {
    auto [sender, receiver] = make_channel<int>(1);
    ASSERT_TRUE(sender.send(1));
    std::optional<bool> second;
    std::thread blocked([&, moved = std::move(sender)]() mutable { second = moved.send(2); });
    // The pause lets the second send block on the full channel before the close.
    std::this_thread::sleep_for(20ms);
    receiver.close();
    blocked.join();
    EXPECT_EQ(second, false);
}

TEST(Channel, ARoomFreedByTheReceiverLetsTheSenderGoOn) {
    auto [sender, receiver] = make_channel<int>(1);
    ASSERT_TRUE(sender.send(1));
    std::thread next([&, moved = std::move(sender)]() mutable { EXPECT_TRUE(moved.send(2)); });
    EXPECT_EQ(receiver.receive(), 1);
    EXPECT_EQ(receiver.receive(), 2);
    next.join();
    EXPECT_EQ(receiver.receive(), std::nullopt) << "the moved sender left when its thread ended";
}

} // namespace
} // namespace quelvarn::core
