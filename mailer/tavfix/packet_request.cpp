// TavFix over FTN messages: requests taken from received packets, replies written into the netmail
// folder.
#include "mailer/tavfix/tavfix.h"

#include "core/file/file.h"
#include "mailer/packet/message.h"
#include "mailer/packet/packet.h"

#include <algorithm>
#include <string>

namespace {

// Writes the mail as the next message of the folder: header, text, then a closing zero byte. Each
// step runs only if the one before it succeeded.
int write_to_netmail_folder(void*, const TavFixNetmail* mail) {
    uint32_t number = 0;
    BufferedFile* f = netmail_create_next(&number);
    if (!f) return 0;
    uint32_t attributes = mail->attributes;
    int ok = msg_write_header(FORM_MSG, f, "TavFix", mail->to_name.c_str(), &attributes,
                              mail->subject.c_str(), nullptr, &mail->origin, &mail->destination, nullptr);
    ok = ok && file_write(mail->text.data(), 1, mail->text.size(), f) == mail->text.size();
    ok = ok && file_putc(0, f) == 0;
    // The close comes first in the condition, so the file is closed even after a failed write; a
    // failed close also makes the result 0.
    return file_close(f) == 0 && ok;
}

} // namespace

TavFixMailer tavfix_netmail_folder() {
    return TavFixMailer{write_to_netmail_folder, nullptr};
}

int tavfix_packet_message(FtnMessage* message, const FtnAddress* origin, void*) {
    std::string to = message->header.to(), subject = message->header.subject();
    std::string text(std::min<uint32_t>(message->text_length, TAVFIX_TEXT_MAX), '\0');
    if (file_seek(message->file, message->text_start, 0) < 0) return 0;
    // Cut to the bytes really read, so a message shorter than its stated length leaves no padding
    // zeros in the request.
    text.resize(file_read(text.data(), 1, text.size(), message->file));
    TavFixRequest r{to.c_str(), *origin, message->destination, subject.c_str(), text.data(), text.size()};
    return tavfix_request(&r);
}
