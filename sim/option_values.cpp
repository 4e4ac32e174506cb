#include "sim/option_values.h"

namespace krnsim {

namespace {

int digitValue(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v >= 0 && unsigned(v) < base ? v : -1;
}

// "NAME:N" with this name and a 32-bit number.
bool parseNamedNumber(const std::string &text, const std::string &name, uint32_t &out) {
    size_t colon = text.find(':');
    uint64_t n = 0;
    if (colon == std::string::npos || text.substr(0, colon) != name ||
        !parseUnsigned(text.substr(colon + 1), UINT32_MAX, n))
        return false;
    out = uint32_t(n);
    return true;
}

}  // namespace

bool parseUnsigned(const std::string &text, uint64_t max, uint64_t &out) {
    unsigned base = 10;
    size_t pos = 0;
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x') {
        base = 16;
        pos = 2;
    }
    if (pos == text.size()) return false;
    uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        int digit = digitValue(text[pos], base);
        if (digit < 0 || uint64_t(digit) > max || value > (max - uint64_t(digit)) / base) return false;
        value = value * base + uint64_t(digit);
    }
    out = value;
    return true;
}

bool parseRequest(const std::string &text, GuestRequest &request) {
    request.label = text;
    if (text == "open") {
        request.type = 1;
        return true;
    }
    if (text == "close") {
        request.type = 2;
        return true;
    }
    if (parseNamedNumber(text, "ioctl", request.ioctl)) {
        request.type = 6;
        return true;
    }
    return parseNamedNumber(text, "type", request.type);
}

bool parseFault(const std::string &text, std::string &call, int32_t &result, uint32_t &nth) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    call = text.substr(0, eq);
    std::string rest = text.substr(eq + 1);
    uint64_t n = 0;
    nth = 0;
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        if (!parseUnsigned(rest.substr(at + 1), UINT32_MAX, n) || n == 0) return false;
        nth = uint32_t(n);
        rest = rest.substr(0, at);
    }
    bool negative = !rest.empty() && rest[0] == '-';
    // A negative result down to INT32_MIN, or any 32-bit pattern (0xFFFFFFF8 is -8).
    if (!parseUnsigned(negative ? rest.substr(1) : rest, negative ? uint64_t(INT32_MAX) + 1 : UINT32_MAX, n))
        return false;
    result = int32_t(uint32_t(negative ? 0 - n : n));
    return !call.empty();
}

}  // namespace krnsim
