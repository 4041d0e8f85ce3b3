#!/bin/sh
# Installs the Debian packages that the build and the tests need, when any is missing.
set -e
need=""
for p in "$@"; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
[ -z "$need" ] && exit 0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
echo "Installing:$need"
$SUDO apt-get update -q
# postfix asks how mail should be set up while it installs: not at all (the tests run smtpd with a
# configuration of their own).
case " $need " in *" postfix "*)
  printf '%s\n' "postfix postfix/main_mailer_type select No configuration" \
    "postfix postfix/mailname string localhost" | $SUDO debconf-set-selections ;;
esac
# inn2's set-up stops when the host name has no domain: its inn.conf then gets a domain and a path host
# (the tests run their own innd with a configuration of their own) and the set-up runs again.
if DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $need; then exit 0; fi
case " $need " in *" inn2 "*) ;; *) exit 1 ;; esac
echo "The dpkg errors above are expected: inn2's first set-up stops on a host name without a domain; repairing it and installing again."
conf=/etc/news/inn.conf
grep -q '^domain:' "$conf" || $SUDO sed -i 's/^#domain:.*/domain:                      localdomain/' "$conf"
grep -q '^domain:' "$conf" || echo 'domain:                      localdomain' | $SUDO tee -a "$conf" >/dev/null
$SUDO sed -i 's/^pathhost:.*server\.example\.net.*/pathhost:                    localhost/' "$conf"
DEBIAN_FRONTEND=noninteractive $SUDO dpkg --configure -a
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $need
