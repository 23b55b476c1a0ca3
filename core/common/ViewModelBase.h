#pragma once
// A small property-changed notification base for records that a front end
// displays and edits (the duplicate items of a comparison result).
//
// Subscribers receive the sender and the name of the changed property. A
// copy of an object starts without subscribers: they subscribed to the
// original, not to the copy.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qen {

class ViewModelBase;

class PropertyChangedEvent {
public:
    using Handler =
        std::function<void(const ViewModelBase& sender, const std::string& propertyName)>;

    PropertyChangedEvent() = default;
    PropertyChangedEvent(const PropertyChangedEvent&) {}
    PropertyChangedEvent& operator=(const PropertyChangedEvent&) { return *this; }

    // Returns a token for Unsubscribe.
    std::size_t Subscribe(Handler handler) {
        std::lock_guard lock(Mutex);
        Handlers.emplace_back(++LastToken, std::move(handler));
        return LastToken;
    }
    void Unsubscribe(std::size_t token) {
        std::lock_guard lock(Mutex);
        std::erase_if(Handlers, [token](const auto& h) { return h.first == token; });
    }

    // Handlers run outside the lock, on a snapshot of the list, so that a
    // handler may subscribe or unsubscribe.
    void Raise(const ViewModelBase& sender, const std::string& propertyName) const {
        std::vector<std::pair<std::size_t, Handler>> snapshot;
        {
            std::lock_guard lock(Mutex);
            if (Handlers.empty())
                return;
            snapshot = Handlers;
        }
        for (const auto& [token, handler] : snapshot)
            handler(sender, propertyName);
    }

private:
    mutable std::mutex Mutex;  // guards Handlers and LastToken
    std::vector<std::pair<std::size_t, Handler>> Handlers;
    std::size_t LastToken = 0;
};

class ViewModelBase {
public:
    PropertyChangedEvent PropertyChanged;

protected:
    ViewModelBase() = default;
    ~ViewModelBase() = default;
    ViewModelBase(const ViewModelBase&) = default;
    ViewModelBase& operator=(const ViewModelBase&) = default;

    void OnPropertyChanged(const std::string& propertyName) const {
        PropertyChanged.Raise(*this, propertyName);
    }
};

}  // namespace qen
