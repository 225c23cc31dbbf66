#include "common/report_seam.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/catalog.h"

void report_system_error(unsigned /*flags*/, int /*location*/, const char* text) noexcept {
    int e = errno;
    std::fprintf(stderr, "%s: %s\n", text, std::strerror(e));
}

void report_message(unsigned /*flags*/, int /*location*/, int newlines, int number) noexcept {
    std::string text;
    if (msg != nullptr && msg->has_messages && number >= 0 && number < msg->count && !msg->is_deleted(number)) {
        text = msgretrievemessage(msg, number, nullptr, msgargs);
    } else {
        text = "message " + std::to_string(number);
    }
    for (int i = 0; i < newlines; ++i) text += '\n';
    std::fputs(text.c_str(), stderr);
}
