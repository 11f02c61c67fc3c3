#pragma once

#include "core/result.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <type_traits>

// The receiver of a Result<T>. Made from a receiver QObject and one of its member
// functions, the receiver is held weakly: a result arriving after it is gone is dropped.
template <typename T>
class Callback {
public:
    using Function = std::function<void(const Result<T>&)>;

    Callback() = default;

    template <typename R>
    Callback(R* receiver, void (R::*method)(const Result<T>&))
    {
        static_assert(std::is_base_of_v<QObject, R>, "the receiver must be a QObject");
        QPointer<R> guard(receiver);
        m_function = [guard, method](const Result<T>& result) {
            if (R* r = guard.data())
                (r->*method)(result);
        };
    }

    template <typename R, typename A, typename V>
    Callback(R* receiver, void (R::*method)(const Result<T>&, A), V extra)
    {
        static_assert(std::is_base_of_v<QObject, R>, "the receiver must be a QObject");
        using Stored = std::decay_t<A>;
        QPointer<R> guard(receiver);
        m_function = [guard, method, stored = Stored(std::move(extra))](const Result<T>& result) {
            if (R* r = guard.data()) {
                Stored copy = stored;
                (r->*method)(result, copy);
            }
        };
    }

    template <typename F,
              typename = std::enable_if_t<std::is_invocable_v<F, const Result<T>&>
                                          && !std::is_same_v<std::decay_t<F>, Callback>>>
    Callback(F function) : m_function(std::move(function))
    {
    }

    void operator()(const Result<T>& result) const
    {
        if (m_function)
            m_function(result);
    }

    bool isEmpty() const { return !m_function; }

private:
    Function m_function;
};
