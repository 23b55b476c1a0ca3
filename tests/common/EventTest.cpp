#include "core/common/Event.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qen {
namespace {

TEST(EventTest, CallsSubscribersInOrderUntilUnsubscribed) {
    Event<int> event;
    std::vector<std::string> calls;
    const auto first = event.Subscribe([&](int v) { calls.push_back("a" + std::to_string(v)); });
    event.Subscribe([&](int v) { calls.push_back("b" + std::to_string(v)); });
    event.Raise(1);
    EXPECT_TRUE(event.Unsubscribe(first));
    EXPECT_FALSE(event.Unsubscribe(first));
    event.Raise(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "b2"}));
}

// A handler that touches the event would deadlock if handlers ran under its lock.
TEST(EventTest, HandlersMaySubscribeUnsubscribeAndRaiseDuringARaise) {
    Event<int> event;
    int inner = 0;
    Event<int>::Token self = 0;
    self = event.Subscribe([&](int depth) {
        if (depth == 0) {
            event.Subscribe([&](int) { ++inner; });
            event.Unsubscribe(self);
            event.Raise(1);
        }
    });
    event.Raise(0);
    EXPECT_EQ(inner, 1);  // the handler added during the first raise ran only in the nested one
    event.Raise(0);
    EXPECT_EQ(inner, 2);
}

TEST(EventTest, AHandlerErrorReachesTheRaiser) {
    Event<> event;
    int later = 0;
    event.Subscribe([] { throw std::runtime_error("handler failed"); });
    event.Subscribe([&] { ++later; });
    EXPECT_THROW(event.Raise(), std::runtime_error);
    EXPECT_EQ(later, 0);
    EXPECT_TRUE(event.HasHandlers());
}

}  // namespace
}  // namespace qen
