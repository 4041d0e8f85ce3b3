# Reads mails with Python's email package and reports what it found, one line per mail:
#   NAME ok | NAME defects ...
# "check FILE..." checks each mail whole. "partial FILE..." checks message/partial parts: only the part's
# own header (Python parses a fragment as if it were a whole message, which a fragment is not).
# "join OUT FILE..." joins the bodies of message/partial parts in order into OUT, checks OUT and prints
# "attachment HEX" with the bytes of its first attachment.
import email, email.policy, sys


def read(path):
    with open(path, 'rb') as f:
        return email.message_from_binary_file(f, policy=email.policy.default)


def defects(message):
    found = []
    for part in message.walk():
        found += [type(d).__name__ for d in part.defects]
    return found


def report(name, found):
    print(name, 'ok' if not found else 'defects ' + ' '.join(found))


mode, args = sys.argv[1], sys.argv[2:]
if mode == 'check':
    for path in args:
        report(path, defects(read(path)))
elif mode == 'partial':
    for path in args:
        m = read(path)
        found = [type(d).__name__ for d in m.defects]
        if m.get_content_type() != 'message/partial':
            found.append('NotPartial')
        report(path, found)
elif mode == 'join':
    out, parts = args[0], args[1:]
    whole = b''
    for path in parts:
        data = open(path, 'rb').read()
        whole += data[data.index(b'\n\n') + 2:]
    open(out, 'wb').write(whole)
    m = read(out)
    report(out, defects(m))
    for part in m.walk():
        if part.get_content_disposition() == 'attachment':
            print('attachment', part.get_payload(decode=True).hex())
            break
