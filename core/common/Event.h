#pragma once
// A multicast event: handlers subscribe and unsubscribe from any thread, and
// Raise calls every handler subscribed at that moment, in subscription order.
//
// Raise copies the handler list under the event's own mutex and calls the
// handlers after releasing it, so a handler may subscribe, unsubscribe or
// raise again without deadlock, and two raises may run their handlers at the
// same time on different threads. An exception from a handler ends that
// raise and reaches the raiser; later handlers of that raise are skipped.
// RaiseGuarded instead calls every handler and hands each handler's
// exception to the caller's callback, so that one failing subscriber can
// neither silence the others nor end the raiser's work.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qen {

template <typename... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;
    // Identifies one subscription; 0 is never handed out.
    using Token = std::uint64_t;

    Token Subscribe(Handler handler) {
        std::lock_guard lock(Mutex);
        const Token token = ++LastToken;
        Handlers.emplace_back(token, std::make_shared<const Handler>(std::move(handler)));
        return token;
    }

    // True when the subscription existed. A raise already under way may
    // still call the handler once.
    bool Unsubscribe(Token token) {
        std::lock_guard lock(Mutex);
        for (auto it = Handlers.begin(); it != Handlers.end(); ++it) {
            if (it->first == token) {
                Handlers.erase(it);
                return true;
            }
        }
        return false;
    }

    void Raise(Args... args) const {
        for (const auto& handler : Snapshot())
            (*handler)(args...);
    }

    // onError receives the exception of each handler that threw; it must
    // not throw itself.
    template <typename OnError>
    void RaiseGuarded(OnError&& onError, Args... args) const {
        for (const auto& handler : Snapshot()) {
            try {
                (*handler)(args...);
            } catch (...) {
                onError(std::current_exception());
            }
        }
    }

    bool HasHandlers() const {
        std::lock_guard lock(Mutex);
        return !Handlers.empty();
    }

private:
    std::vector<std::shared_ptr<const Handler>> Snapshot() const {
        std::vector<std::shared_ptr<const Handler>> current;
        std::lock_guard lock(Mutex);
        current.reserve(Handlers.size());
        for (const auto& [token, handler] : Handlers)
            current.push_back(handler);
        return current;
    }

    mutable std::mutex Mutex;  // guards Handlers and LastToken
    std::vector<std::pair<Token, std::shared_ptr<const Handler>>> Handlers;
    Token LastToken = 0;
};

}  // namespace qen
