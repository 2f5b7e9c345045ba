#pragma once

// The scripted self-test of cross-thread references (Utils/CrossThreadRef.h), run by the entry
// "CtRefTest" of the media host: a fixed series of scenarios over hosts whose posted calls run at
// once, each ending with the behaviour of the facility that it relies on.

#include <string>

#include <boost/function.hpp>

namespace CtRefTest
{
    // Runs the whole script on the calling thread. The first expectation that does not hold throws
    // its RUV::TutException (the expression's text, located at the expectation).
    void RunCtRefTest();

    // Runs script; 0 when it returns, 1 when a self-test failure (RUV::TutException) leaves it, after
    // the line "CtRefTest failed: <expression> at <location>" on standard output. Other exceptions
    // pass through.
    int RunReported(const boost::function<void()>& script);
}  // namespace CtRefTest
