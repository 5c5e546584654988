// The answers to tagged requests that a connection makes itself (for a
// request it could not send, or whose server went): the layout is the
// connection interface's (TaggedAnswerLayout.hpp), and the result a failure
// gives them is here.
#pragma once

#include <cstdint>
#include <exception>

#include "io/protocol/session/client/TaggedAnswerLayout.hpp"

namespace vantrel::tagged_answers {

// The result an answer carries for a request that failed: a server that
// went before it answered (its connection lost) as kConnectionInvalid,
// another failure's result code (as the 16 bits a server's result has),
// our own failures (memory) as local ones, anything else as the general
// error.
std::uint16_t resultOf(const std::exception_ptr& failure) noexcept;

}  // namespace vantrel::tagged_answers
