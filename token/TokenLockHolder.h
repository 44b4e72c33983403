// Releases a token lock on every exit path of the scope that took it.
#pragma once

#include "token/CTokenBase.h"

class TokenLockHolder {
public:
    explicit TokenLockHolder(CTokenBase* token) : m_token(token) {}
    ~TokenLockHolder() {
        if (m_token) m_token->Unlock();
    }
    TokenLockHolder(const TokenLockHolder&) = delete;
    TokenLockHolder& operator=(const TokenLockHolder&) = delete;

private:
    CTokenBase* m_token;
};
