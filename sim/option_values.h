// The value forms of krnsim's options: numbers, requests to "/dev/vrd" and fault injections.
// A number is decimal digits or "0x" and hexadecimal digits, nothing else: no sign, no octal
// (a leading 0 is still decimal), no "0X", no spaces, no value past the option's width. Every
// option's numbers take this one form.
#pragma once

#include <cstdint>
#include <string>

#include "sim/sim_types.h"

namespace krnsim {

// A number from 0 to `max`.
bool parseUnsigned(const std::string &text, uint64_t max, uint64_t &out);

// "open", "close", "ioctl:N", "type:N".
bool parseRequest(const std::string &text, GuestRequest &request);

// "CALL=RESULT" or "CALL=RESULT@N": RESULT a number or "-" and a number (a 32-bit result), N from
// 1 (the Nth call; every call when "@N" is absent).
bool parseFault(const std::string &text, std::string &call, int32_t &result, uint32_t &nth);

}  // namespace krnsim
