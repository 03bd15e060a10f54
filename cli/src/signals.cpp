/*
 * Routes the platform's interrupt callback to one process-wide cancel token, which callers read
 * through interruptToken or interrupted.
 */
#include "signals.h"

#include "platform/console.h"

namespace ferry::cli {

namespace {

ferry::engine::CancelToken g_token;

void onInterrupt() {
    g_token.cancel();
}

} // namespace

void installInterruptHandler() {
    ferry::platform::installInterruptHandler(onInterrupt);
}

ferry::engine::CancelToken& interruptToken() {
    return g_token;
}

bool interrupted() {
    return g_token.cancelled();
}

} // namespace ferry::cli
