# Writes the Internet-to-FTN corpus with Python's email package: DIR/NN.eml, and DIR/NN.expect with
# the subject and first body line as UTF-8 (what the tossed message must show after translation).
import quopri, email.charset, email.header, email.mime.text, email.utils, os, sys

out = sys.argv[1]
cases = []

def add(msg, subject, body):
    msg['From'] = msg['From'] or 'Petr Ivanov <petr@example.net>'
    msg['To'] = 'ivan@gw.example.org'
    msg['Date'] = 'Tue, 01 Dec 2026 10:00:00 +0000'
    msg['Message-ID'] = email.utils.make_msgid(domain='example.net')
    cases.append((msg, subject, body))

m = email.mime.text.MIMEText('plain text line\n', 'plain', 'us-ascii')
m['Subject'] = 'Plain'
add(m, 'Plain', 'plain text line')

q = email.charset.Charset('koi8-r')
q.header_encoding = email.charset.QP
m = email.mime.text.MIMEText('\u041f\u0440\u0438\u0432\u0435\u0442 QP\n', 'plain', 'koi8-r')
del m['Content-Transfer-Encoding']
m.set_payload(quopri.encodestring('\u041f\u0440\u0438\u0432\u0435\u0442 QP\n'.encode('koi8-r')).decode('ascii'))
m['Content-Transfer-Encoding'] = 'quoted-printable'
m['Subject'] = email.header.Header('\u041f\u0440\u0438\u0432\u0435\u0442 Q', q).encode()
add(m, '\u041f\u0440\u0438\u0432\u0435\u0442 Q', '\u041f\u0440\u0438\u0432\u0435\u0442 QP')

m = email.mime.text.MIMEText('\u041c\u0438\u0440 base64\n', 'plain', 'koi8-r')
m['Subject'] = email.header.Header('\u041c\u0438\u0440 B', 'koi8-r').encode()
add(m, '\u041c\u0438\u0440 B', '\u041c\u0438\u0440 base64')

latin = email.charset.Charset('iso-8859-1')
m = email.mime.text.MIMEText('', 'plain')
m.set_payload('Hello = plain body, a long line ' + 'x' * 80 + '\n', latin)
m['Subject'] = email.header.Header('Hello Latin', latin).encode()
m['Reply-To'] = 'Replies <replies@example.net>'
m['Sender'] = 'list@example.net'
add(m, 'Hello Latin', 'Hello = plain body, a long line ' + 'x' * 80)

for i, (msg, subject, body) in enumerate(cases):
    with open(os.path.join(out, '%02d.eml' % i), 'wb') as f:
        f.write(msg.as_bytes())
    with open(os.path.join(out, '%02d.expect' % i), 'w', encoding='utf-8') as f:
        f.write(subject + '\n' + body + '\n')
