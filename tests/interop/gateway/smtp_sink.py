# A loopback SMTP sink for the gateway's tests: aiosmtpd on 127.0.0.1:PORT, each message stored as
# DIR/mNNN.eml with its envelope in DIR/mNNN.env ("from" line, then one "rcpt" line each). The file
# DIR/ready appears once it listens. A recipient beginning "refuse" is refused (550). An optional
# third argument raises the longest line the sink takes (RFC 5321's 1000 by default).
import asyncio, os, sys
from aiosmtpd.smtp import SMTP

directory, port = sys.argv[1], int(sys.argv[2])
limit = int(sys.argv[3]) if len(sys.argv) > 3 else SMTP.line_length_limit

class Store:
    count = 0
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith('refuse'):
            return '550 no such user here'
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        Store.count += 1
        base = os.path.join(directory, 'm%03d' % Store.count)
        with open(base + '.eml', 'wb') as f:
            f.write(envelope.original_content)
        with open(base + '.env', 'w') as f:
            f.write('from ' + envelope.mail_from + '\n')
            for r in envelope.rcpt_tos:
                f.write('rcpt ' + r + '\n')
        return '250 stored'

class LongLines(SMTP):
    line_length_limit = limit

async def main():
    handler = Store()
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: LongLines(handler, enable_SMTPUTF8=False), '127.0.0.1', port)
    open(os.path.join(directory, 'ready'), 'w').close()
    await server.serve_forever()

asyncio.run(main())
