// The toolkit's root class and its events: an object plus one of its member functions.
#pragma once

class TObject {
public:
    virtual ~TObject() = default;
};

// A closure: calling it calls method on object, so several controls can share one handler.
class TNotifyEvent {
public:
    TNotifyEvent() = default;
    template <class T>
    TNotifyEvent(T* object, void (T::*method)(TObject* Sender))
        : object_(object), method_(static_cast<Method>(method)) {}

    explicit operator bool() const { return object_ != nullptr && method_ != nullptr; }
    void operator()(TObject* Sender) const {
        if (*this) (object_->*method_)(Sender);
    }

private:
    using Method = void (TObject::*)(TObject*);
    TObject* object_ = nullptr;
    Method method_ = nullptr;
};
