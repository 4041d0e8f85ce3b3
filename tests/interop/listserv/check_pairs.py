"""Reads every spool text given (SMTP form: CR LF, dots doubled) as a mail receiver would, parses it with
the email package and prints one line per text with a defect, or "ok"."""
import email
import email.policy
import re
import sys

# RFC 5322 in the form every writer of this system uses (the email package itself is lenient).
DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                  r"\d{4} \d\d:\d\d:\d\d [+-]\d{4}$")


def unstuffed(data):
    lines = data.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    out = []
    for line in lines:
        if line == b".":
            return None  # the text would end here
        out.append(line[1:] if line.startswith(b".") else line)
    return b"\r\n".join(out) + b"\r\n"


def defects(message):
    found = list(message.defects)
    for name, value in message.items():
        found += [name + ": " + str(d) for d in getattr(value, "defects", ())]
    if message.is_multipart():
        for part in message.iter_parts():
            found += defects(part)
    elif message.get_content_type() == "message/rfc822":
        for inner in message.get_payload():
            found += defects(inner)
    return found


bad = []
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    if b"\n" in data.replace(b"\r\n", b""):
        bad.append(path + ": a bare LF")
        continue
    text = unstuffed(data)
    if text is None:
        bad.append(path + ": a line of a single dot")
        continue
    m = email.message_from_bytes(text, policy=email.policy.default)
    d = defects(m)
    raw = email.message_from_bytes(text, policy=email.policy.compat32)["Date"]
    if d or m["Date"] is None or m["Date"].datetime is None or not DATE.match(str(raw)):
        bad.append(path + ": " + repr(d) + " date=" + str(m["Date"]))
print("\n".join(bad) if bad else "ok")
