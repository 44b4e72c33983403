// How the soft keyboard hands its input to the dialog that owns it.
#pragma once

namespace rodezoz {

class PassValueDelegate {
public:
    // One character to append to the PIN being entered.
    virtual void passValue(char c) = 0;
    // Remove the last character of the PIN being entered.
    virtual void backspaceLastInput() = 0;

protected:
    ~PassValueDelegate() = default;
};

}  // namespace rodezoz
