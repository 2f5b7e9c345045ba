#pragma once

// Aids of the built-in self-tests (the scripted checks a program runs by a named entry, outside any
// test framework): an expectation that throws, and a catcher for hard assertions.
//
//     UTILS_TUT_ENSURE(val == 115);    // RUV::TutException "val == 115" at this line
//     UTILS_TUT_ENSURE(Utils::CheckAssertion([&]() { ref.AsyncCall(); }, true));

#include <boost/function.hpp>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    // Runs f and tells whether it raised a hard assertion (RUV_ASSERT and the like): while f runs,
    // an exception hook turns every hard assertion of the process into RUV::HookRethrow, which is
    // caught here (true). When f returns normally: with mustFail, the self-test failure "ok"
    // (RUV::TutException) is raised; without, the result is false. Any other exception out of f
    // passes through. The hook is gone when the call returns or throws. An empty f is the hard
    // assertion "f".
    bool CheckAssertion(const boost::function<void()>& f, bool mustFail);
}  // namespace Utils

// A failed expectation of a self-test: RUV::TutException with the expression's text, located here.
#define UTILS_TUT_ENSURE(cond) \
    (static_cast<bool>(cond) ? true : ::RUV::DoException<::RUV::TutException>(::RUV::ToWide(#cond), RUV_LOCATION))
