#pragma once

#include <QByteArray>

#include <memory>
#include <set>

namespace tolvane::test {

// Presses and releases keys on the test's X server through XTest, exactly as asked
// (no extra modifiers). Releases whatever it still holds when destroyed.
class XTestKeyboard {
public:
    XTestKeyboard();
    ~XTestKeyboard();

    bool connected() const;
    // Keys by keysym name ("Control_R"); false when the keymap has no such key.
    bool hasKey(const char* keysymName) const;
    bool press(const char* keysymName);
    bool release(const char* keysymName);
    // Whether the X server has the key down, whoever pressed it.
    bool isDown(const char* keysymName) const;

private:
    struct Connection;
    bool send(const char* keysymName, bool down);

    std::unique_ptr<Connection> m_connection;
    std::set<QByteArray> m_held;
};

} // namespace tolvane::test
