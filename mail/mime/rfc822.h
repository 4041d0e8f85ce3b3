// RFC 822 and MIME header routines: RFC 2047 words, MIME parameters, addresses, quoted-printable.
#pragma once

#include "mail/mime/charset.h"

#include <cstddef>
#include <string>
#include <vector>

enum : size_t { RFC822_MAX_ADDRESSES = 256 };

// Appends the header text to destination: unchanged when it holds no byte of 0x80 or more and no
// control byte; else one Q-encoded word in the target's MIME charset followed by the unencoded
// rest. With angle set, a bracketed address (and the white space before it) stays outside the word.
// The encoded part of source is translated in place from "from" to "to".
void rfc2047_encode_header(std::string& source, std::string& destination, const CharsetTranslation* from,
                           const CharsetTranslation* to, bool angle);
// Appends the Q encoding of at most length bytes of source (stopping at a NUL); returns the number of
// characters appended.
size_t rfc2047_q_encode_text(const char* source, size_t length, std::string& destination);
// Decodes every encoded word of the text in place; scratch is reloaded for each word's charset and the
// bytes are translated into target.
void rfc2047_decode(std::string& text, CharsetTranslation* scratch, const CharsetTranslation* target);

// The value of the named parameter (whole name, case-insensitive) of a header line "Name: value;
// param=value", quotes not removed; null when there is none.
const char* mime_find_param(const char* line, const char* name);
// One parameter value: a quoted one without its quotes, else up to the first special character; at
// most max characters.
std::string mime_read_value(const char* value, size_t max);
// Drops comments, lower-cases the type and the parameter names, collapses white space; quoted strings
// are copied as they stand.
void mime_normalise_header(std::string& line);

// Every address "local@domain" of the text, at most 256, as pointers into the text (each address is
// ended by a NUL written into the text).
std::vector<char*> rfc822_all_addresses(std::string& text);
// The text becomes its first address, or empty.
void rfc822_first_address(std::string& text);

// False when the first "=" of the text is followed by neither a letter nor a digit.
bool qp_first_escape_valid(const char* text);
// Decodes one quoted-printable line in place: "=" and two hexadecimal digits give a byte; any other
// "=" (a soft line break, a broken escape) ends the line there. Returns the new length.
size_t qp_decode(std::string& text);
