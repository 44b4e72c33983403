// The checked cast of an operation's key object, remembered for the object it was made for.
// Every step of a multi-part operation finds its key again by handle and checks its class; a
// dynamic_cast compares type names level by level and costs as much as a block of data. The
// memo answers only for the same object address with the same dynamic type, for which the
// cast gives the same pointer; any other object goes through the full check again.
#pragma once

#include <typeinfo>

class KeyCastMemo {
public:
    // obj as To when check(obj) passes; a passed check is remembered for that object.
    template <class To, class From, class Check>
    To* Cast(From* obj, Check check) {
        if (obj == nullptr) return nullptr;
        const std::type_info* type = &typeid(*obj);
        if (obj == m_from && type == m_type && &typeid(To) == m_to) {
            return static_cast<To*>(m_result);
        }
        To* result = check(obj);
        if (result != nullptr) {
            m_from = obj;
            m_type = type;
            m_to = &typeid(To);
            m_result = result;
        }
        return result;
    }

private:
    const void* m_from = nullptr;
    const std::type_info* m_type = nullptr;
    const std::type_info* m_to = nullptr;
    void* m_result = nullptr;
};
