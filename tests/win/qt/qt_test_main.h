// The Qt test program runs several test classes: each registers itself here, and the one main runs them
// all in turn.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace winqt_test {

using TestFactory = std::function<std::unique_ptr<QObject>()>;

inline std::vector<TestFactory>& testClasses() {
    static std::vector<TestFactory> classes;
    return classes;
}

template <class T> struct RegisterTest {
    RegisterTest() {
        testClasses().push_back([] { return std::make_unique<T>(); });
    }
};

} // namespace winqt_test
