# A throwaway innd for the gateway's news test: its own inn.conf, spool and history in DIR, listening
# on 127.0.0.1:PORT, the groups named created. Posts ARTICLE through nntplib as a reader, then reads each
# group back as a reader and prints, per group, the Newsgroups line and the Message-ID it finds.
# innd is stopped by its pid. Exit 0 when the article stands in every group.
import warnings
warnings.simplefilter("ignore", DeprecationWarning)
import nntplib, os, pwd, signal, socket, subprocess, sys, time

base, port, article_path, groups = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].split(',')
BIN = '/usr/lib/news/bin'
d = {k: os.path.join(base, k) for k in ('etc', 'db', 'spool', 'run', 'tmp', 'log', 'out', 'http',
                                       'overview', 'articles', 'incoming', 'archive')}
for p in d.values():
    os.makedirs(p, exist_ok=True)
conf = {
    'pathhost': 'corvane.test', 'domain': 'corvane.test', 'pathnews': '/usr/lib/news', 'pathbin': BIN,
    'pathetc': d['etc'], 'pathdb': d['db'], 'pathspool': d['spool'], 'pathrun': d['run'],
    'pathtmp': d['tmp'], 'pathlog': d['log'], 'pathoutgoing': d['out'], 'pathhttp': d['http'],
    'pathoverview': d['overview'], 'patharticles': d['articles'], 'pathincoming': d['incoming'],
    'patharchive': d['archive'], 'pathcontrol': '/usr/lib/news/bin/control',
    'pathfilter': '/usr/lib/news/bin/filter', 'port': str(port), 'bindaddress': '127.0.0.1',
    'bindaddress6': '"::1"', 'ovmethod': 'tradindexed', 'hismethod': 'hisv6', 'enableoverview': 'true',
    'storeonxref': 'true', 'wireformat': 'true', 'artcutoff': '0', 'mta': '"/bin/true %s"',
    'mailcmd': '/bin/true', 'doinnwatch': 'false', 'noreader': 'false', 'readerswhenstopped': 'false',
    'pgpverify': 'false', 'verifygroups': 'false', 'wipcheck': '5', 'wipexpire': '10',
    'runasuser': 'news', 'runasgroup': 'news', 'nnrpdpostport': str(port), 'nnrpdloadlimit': '0',
}
write = lambda name, text: open(os.path.join(d['etc'], name), 'w').write(text)
write('inn.conf', ''.join('%s: %s\n' % kv for kv in conf.items()))
write('incoming.conf', 'peer me {\n  hostname: "127.0.0.1, localhost"\n}\n')
write('newsfeeds', 'ME:*::\n')
write('storage.conf', 'method tradspool {\n  newsgroups: *\n  class: 0\n}\n')
write('readers.conf', 'auth "local" {\n  hosts: "*"\n  default: "<local>"\n}\n'
      'access "local" {\n  users: "<local>"\n  newsgroups: "*"\n  access: RPA\n}\n')
write('expire.ctl', '*:A:never:never:never\n')
open(os.path.join(d['db'], 'active'), 'w').write(''.join('%s 0000000000 0000000001 y\n' % g for g in groups + ['control', 'control.cancel', 'junk']))
open(os.path.join(d['db'], 'newsgroups'), 'w').write('')
open(os.path.join(d['db'], 'history'), 'w').write('')
news = pwd.getpwnam('news')
if os.getuid() == 0:
    for root, dirs, files in os.walk(base):
        for n in dirs + files + ['.']:
            os.chown(os.path.join(root, n), news.pw_uid, news.pw_gid)
env = dict(os.environ, INNCONF=os.path.join(d['etc'], 'inn.conf'))
def as_news():
    if os.getuid() == 0:
        os.setgid(news.pw_gid)
        os.setuid(news.pw_uid)
subprocess.run([BIN + '/makedbz', '-i', '-o'], cwd=d['db'], env=env, preexec_fn=as_news, check=True)
innd = subprocess.Popen([BIN + '/innd', '-f'],
                        env=env, preexec_fn=as_news, stdout=open(os.path.join(d['log'], 'innd.out'), 'w'),
                        stderr=subprocess.STDOUT)
ok = False
try:
    for _ in range(400):
        try:
            socket.create_connection(('127.0.0.1', port), 0.2).close()
            break
        except OSError:
            if innd.poll() is not None:
                break
            time.sleep(0.025)
    article = open(article_path, 'rb').read().replace(b'\r\n', b'\n')
    message_id = [l.split(b':', 1)[1].strip() for l in article.split(b'\n\n')[0].split(b'\n')
                  if l.lower().startswith(b'message-id:')][0].decode()
    s = nntplib.NNTP('127.0.0.1', port, readermode=True)
    print('post', s.post(article.split(b'\n')).split()[0])
    s.quit()
    found = 0
    for _ in range(100):
        r = nntplib.NNTP('127.0.0.1', port, readermode=True)
        found = 0
        lines = []
        for g in groups:
            count = r.group(g)[1]
            if count == 0:
                continue
            _, info = r.article(message_id)
            head = b'\n'.join(info.lines).split(b'\n\n')[0]
            for l in head.split(b'\n'):
                if l.lower().startswith(b'newsgroups:') or l.lower().startswith(b'message-id:'):
                    lines.append('%s %s' % (g, l.decode()))
            found += 1
        r.quit()
        if found == len(groups):
            print('\n'.join(lines))
            break
        time.sleep(0.05)
    ok = found == len(groups)
finally:
    innd.send_signal(signal.SIGTERM)
    try:
        innd.wait(10)
    except subprocess.TimeoutExpired:
        innd.kill()
        innd.wait()
if not ok:
    sys.stdout.write(open(os.path.join(d['log'], 'innd.out')).read())
sys.exit(0 if ok else 1)
