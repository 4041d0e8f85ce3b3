# A throwaway INN for the news tests, in DIR on 127.0.0.1:PORT with its own inn.conf, spool, history
# and active file; innd runs as the news user and is stopped by its pid.
#   serve DIR PORT GROUPS   set up, start innd, touch DIR/ready once it accepts, stop it on SIGTERM
#   post DIR PORT FILE...   post each article file as a reader (nntplib); prints each Message-ID
#   rnews DIR FILE          feed a batch to INN's rnews -N as the news user; exit code of rnews
#   xover DIR PORT GROUP    print the overview lines of the group
#   article DIR PORT ID     print the article as INN stores it (lines with LF)
import warnings
warnings.simplefilter("ignore", DeprecationWarning)
import nntplib, os, pwd, signal, socket, subprocess, sys, time

BIN = '/usr/lib/news/bin'
mode, base = sys.argv[1], sys.argv[2]
d = {k: os.path.join(base, k) for k in ('etc', 'db', 'spool', 'run', 'tmp', 'log', 'out', 'http',
                                       'overview', 'articles', 'incoming', 'archive')}
env = dict(os.environ, INNCONF=os.path.join(d['etc'], 'inn.conf'))
news = pwd.getpwnam('news')


def as_news():
    if os.getuid() == 0:
        os.setgid(news.pw_gid)
        os.setuid(news.pw_uid)


def serve(port, groups):
    for p in d.values():
        os.makedirs(p, exist_ok=True)
    conf = {
        'pathhost': 'inn.test', 'domain': 'inn.test', 'pathnews': '/usr/lib/news', 'pathbin': BIN,
        'pathetc': d['etc'], 'pathdb': d['db'], 'pathspool': d['spool'], 'pathrun': d['run'],
        'pathtmp': d['tmp'], 'pathlog': d['log'], 'pathoutgoing': d['out'], 'pathhttp': d['http'],
        'pathoverview': d['overview'], 'patharticles': d['articles'], 'pathincoming': d['incoming'],
        'patharchive': d['archive'], 'pathcontrol': BIN + '/control', 'pathfilter': BIN + '/filter',
        'port': str(port), 'bindaddress': '127.0.0.1', 'bindaddress6': '"::1"', 'ovmethod': 'tradindexed',
        'hismethod': 'hisv6', 'enableoverview': 'true', 'storeonxref': 'true', 'wireformat': 'true',
        'artcutoff': '0', 'mta': '"/bin/true %s"', 'mailcmd': '/bin/true', 'doinnwatch': 'false',
        'noreader': 'false', 'readerswhenstopped': 'false', 'pgpverify': 'false', 'verifygroups': 'false',
        'wipcheck': '5', 'wipexpire': '10', 'runasuser': 'news', 'runasgroup': 'news',
        'nnrpdpostport': str(port), 'nnrpdloadlimit': '0', 'server': '127.0.0.1',
    }
    write = lambda name, text: open(os.path.join(d['etc'], name), 'w').write(text)
    write('inn.conf', ''.join('%s: %s\n' % kv for kv in conf.items()))
    write('incoming.conf', 'peer me {\n  hostname: "127.0.0.1, localhost"\n}\n')
    write('newsfeeds', 'ME:*::\n')
    write('storage.conf', 'method tradspool {\n  newsgroups: *\n  class: 0\n}\n')
    write('readers.conf', 'auth "local" {\n  hosts: "*"\n  default: "<local>"\n}\n'
          'access "local" {\n  users: "<local>"\n  newsgroups: "*"\n  access: RPA\n}\n')
    write('expire.ctl', '*:A:never:never:never\n')
    open(os.path.join(d['db'], 'active'), 'w').write(
        ''.join('%s 0000000000 0000000001 y\n' % g for g in groups + ['control', 'control.cancel', 'junk']))
    open(os.path.join(d['db'], 'newsgroups'), 'w').write('')
    open(os.path.join(d['db'], 'history'), 'w').write('')
    if os.getuid() == 0:
        for root, dirs, files in os.walk(base):
            for n in dirs + files + ['.']:
                os.chown(os.path.join(root, n), news.pw_uid, news.pw_gid)
    subprocess.run([BIN + '/makedbz', '-i', '-o'], cwd=d['db'], env=env, preexec_fn=as_news, check=True)
    innd = subprocess.Popen([BIN + '/innd', '-f'], env=env, preexec_fn=as_news,
                            stdout=open(os.path.join(d['log'], 'innd.out'), 'w'), stderr=subprocess.STDOUT)
    # SIGTERM is taken by sigtimedwait below; innd started before the mask, so it keeps its own.
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
    try:
        for _ in range(800):
            try:
                socket.create_connection(('127.0.0.1', port), 0.2).close()
                open(os.path.join(base, 'ready'), 'w').close()
                break
            except OSError:
                if innd.poll() is not None or signal.sigtimedwait([signal.SIGTERM], 0.025):
                    return
        while innd.poll() is None and not signal.sigtimedwait([signal.SIGTERM], 1):
            pass
    finally:
        innd.send_signal(signal.SIGTERM)
        try:
            innd.wait(10)
        except subprocess.TimeoutExpired:
            innd.kill()
            innd.wait()


def reader(port):
    return nntplib.NNTP('127.0.0.1', port, readermode=True)


if mode == 'serve':
    serve(int(sys.argv[3]), sys.argv[4].split(','))
elif mode == 'post':
    s = reader(int(sys.argv[3]))
    for path in sys.argv[4:]:
        article = open(path, 'rb').read().replace(b'\r\n', b'\n')
        s.post(article.split(b'\n'))
    s.quit()
elif mode == 'rnews':
    r = subprocess.run([BIN + '/rnews', '-N'], stdin=open(sys.argv[3], 'rb'), env=env, preexec_fn=as_news)
    sys.exit(r.returncode)
elif mode == 'xover':
    s = reader(int(sys.argv[3]))
    _, count, first, last, _ = s.group(sys.argv[4])
    if count:
        for number, fields in s.over((first, last))[1]:
            print(number, fields.get('subject', ''), fields.get('message-id', ''), sep='\t')
    s.quit()
elif mode == 'article':
    s = reader(int(sys.argv[3]))
    _, info = s.article(sys.argv[4])
    sys.stdout.buffer.write(b''.join(l + b'\n' for l in info.lines))
    s.quit()
