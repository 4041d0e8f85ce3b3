# Reads each mail named on the command line with the email package's default policy and writes beside
# it "<mail>.out": one "key<TAB>value" line per finding, each value as JSON text (non-ASCII kept):
# the defects of every part, chosen fields, the field names, the text, the attachments and the instant
# of the Date.
import base64, email, email.policy, json, sys

for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    defects, parts, text = [], [], None
    for part in msg.walk():
        defects += [type(d).__name__ for d in part.defects]
        if part.is_multipart():
            continue
        if part.get_content_disposition() == 'attachment':
            parts.append(part.get_filename() + ':' + base64.b64encode(part.get_content()).decode())
        elif text is None:
            text = part.get_content()
    out = {'defects': ' '.join(defects), 'text': text, 'attachments': ' '.join(parts),
           'names': ' '.join(msg.keys()), 'type': msg.get_content_type()}
    for name in ('From', 'To', 'Subject', 'Message-ID', 'In-Reply-To', 'Newsgroups', 'X-Fido-From', 'Cc'):
        v = msg[name]
        out[name] = None if v is None else str(v)
    date = msg['Date']
    out['utc'] = str(int(date.datetime.timestamp())) if date is not None and date.datetime else None
    with open(path + '.out', 'w', encoding='utf-8') as f:
        for k, v in out.items():
            f.write(k + '\t' + json.dumps(v, ensure_ascii=False) + '\n')
