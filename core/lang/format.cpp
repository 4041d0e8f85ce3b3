// The arguments a printf format takes, by class, to check language texts against their callers.
#include "core/lang/lang.h"

#include <cctype>
#include <cstring>

namespace {

// Argument class of one printf conversion: length modifiers and conversion letter.
const char* conversion_class(const std::string& length, char conv) {
    // The letter must not be 0, because strchr also finds the NUL that ends its list.
    if (strchr("diouxXc", conv)) {
        if (conv == 'c') return length.empty() ? "int" : nullptr;
        // A char or short passed through "..." is promoted to int, so h and hh take the same class
        // as no modifier.
        if (length.empty() || length == "h" || length == "hh") return "int";
        if (length == "l") return "long";
        if (length == "ll") return "llong";
        if (length == "z") return "size";
        return nullptr;
    }
    if (conv == 's') return length.empty() ? "str" : nullptr;
    if (conv == 'p') return length.empty() ? "ptr" : nullptr;
    if (strchr("feEgGaAF", conv)) return length.empty() || length == "l" ? "dbl" : nullptr;
    return nullptr;
}

void add_class(std::string* signature, const char* cls) {
    if (!signature->empty()) signature->push_back(' ');
    signature->append(cls);
}

} // namespace

// Walks the format once and adds one class per argument, in the order printf takes them: "%c in
// %i:%02i:%02i" gives "int int int int". On failure the signature may hold the classes found so
// far, so use it only when 1 is returned.
int lang_format_signature(const std::string& format, std::string* signature, std::string* error) {
    signature->clear();
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] != '%') continue;
        size_t start = i++;
        if (i < format.size() && format[i] == '%') continue;
        while (i < format.size() && strchr("-+ #0'", format[i]))
            i++;
        // A star takes an int of its own before the value, so "%*.*f" gives "int int dbl".
        if (i < format.size() && format[i] == '*') add_class(signature, "int"), i++;
        while (i < format.size() && isdigit((unsigned char)format[i]))
            i++;
        // The digits just skipped as a width turn out to be an argument number, as in "%1$s".
        if (i < format.size() && format[i] == '$') {
            *error = "positional arguments are not allowed";
            return 0;
        }
        if (i < format.size() && format[i] == '.') {
            i++;
            if (i < format.size() && format[i] == '*') add_class(signature, "int"), i++;
            while (i < format.size() && isdigit((unsigned char)format[i]))
                i++;
        }
        std::string length;
        while (i < format.size() && strchr("hlzjtLq", format[i]))
            length.push_back(format[i++]);
        char conv = i < format.size() ? format[i] : 0;
        // A format that ends inside a conversion has no letter and is refused here.
        const char* cls = conv ? conversion_class(length, conv) : nullptr;
        if (!cls) {
            *error = "conversion \"" + format.substr(start, i + 1 - start) + "\" is not allowed";
            return 0;
        }
        add_class(signature, cls);
    }
    return 1;
}
