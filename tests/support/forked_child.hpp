#pragma once
// Work in a forked child of the test, for conditions that are the whole process's (a limit, a
// full descriptor table) and must not reach the test itself. Fork before the test starts any
// thread: the child has only the thread that forked.

#include <functional>
#include <string>

namespace quillmore::testing {

// Runs `prepare`, then `work`, in a forked child and answers the text `work` returned, or how
// the child ended when it did not return (`prepare` answering false ends it with status 2).
// Neither may use gtest's assertions: they would fail in the child only.
std::string in_forked_child(const std::function<bool()>& prepare, const std::function<std::string()>& work);

}  // namespace quillmore::testing
