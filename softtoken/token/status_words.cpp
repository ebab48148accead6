/*
 * Turns a status word into short text for messages: a linear search of a constant table, then a
 * pattern for the one kind of word that carries a count. The views returned point at string
 * literals, so they stay valid.
 */
#include "token/status_words.h"

namespace sm::softtoken {

std::string_view StatusName(std::uint16_t word) {
  struct Entry {
    Status status;
    std::string_view name;
  };
  static constexpr Entry kNames[] = {
      {Status::kOk, "success"},
      {Status::kWrongLength, "wrong length"},
      {Status::kMemoryFailure, "memory failure"},
      {Status::kSecurityNotSatisfied, "security status not satisfied"},
      {Status::kBlocked, "authentication method blocked"},
      {Status::kConditionsNotSatisfied, "conditions of use not satisfied"},
      {Status::kNotAllowed, "command not allowed"},
      {Status::kWrongData, "incorrect data"},
      {Status::kNotFound, "record not found"},
      {Status::kNoSpace, "not enough memory space"},
      {Status::kWrongParameter, "incorrect parameters"},
      {Status::kKeyNotFound, "referenced data not found"},
      {Status::kOutOfRange, "wrong parameters (outside the memory)"},
      {Status::kUnknownCommand, "command not supported"},
      {Status::kUnknownChannel, "logical channel not supported"},
      {Status::kInternal, "no precise diagnosis"},
  };
  for (const Entry& e : kNames) {
    if (Word(e.status) == word) return e.name;
  }
  // The mask drops the low four bits of SW2, which hold the tries left: WrongSecret(3) is 0xC363,
  // and 0xC363 & 0xF0FF is 0xC063.
  if ((word & 0xF0FF) == 0xC063) return "wrong PIN or password";
  return "unknown";
}

}  // namespace sm::softtoken
