#include "signals.h"

#include <atomic>
#include <csignal>

namespace ferry::cli {

namespace {

ferry::engine::CancelToken g_token;
std::atomic<bool> g_signalled{false};

extern "C" void onInterrupt(int sig) {
    if (g_signalled.exchange(true)) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    g_token.cancel();
}

} // namespace

void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

ferry::engine::CancelToken& interruptToken() {
    return g_token;
}

bool interrupted() {
    return g_token.cancelled();
}

} // namespace ferry::cli
