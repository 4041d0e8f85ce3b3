#!/usr/bin/python3
"""An independent reader of general.tav and nodes.tav, written from the file layouts alone.

general.tav: the 3237-byte main record, scrambled; the mail accounts (406 bytes, bytes 40-405 scrambled
with the same scrambler, then their rule lists and text lines); then the tables: own addresses (count at
848, 10 bytes), zone map (850, 3), domains (849, 30), drive maps (273 low 4 bits, 60), list A (1361 low 5
bits, 81), lists B, C, pack, D (1546, 1547, 1550, 1366 low 6 bits, 85), lists E, F, unpack, G (1548, 1549,
1551, 1367 low 6 bits, 81). The scrambler: p = 0 at every call; for each byte x = ((k[0] * p) mod 256) XOR
k[p]; b ^= x; k[p] = (k[p] + k[(p + 1) mod n]) mod 256, 1 for 0; p = (p + 1) mod n. The key bytes keep
their changes from call to call.

nodes.tav: u16 version, u8 beta, u16 count, u32 stamp; per node a 56-byte slot, six u32 sub-record
offsets, the addresses (count at slot byte 22, 10 bytes each), the name, the second string when offset 4
is set; then, at their offsets, the password block, the 32-byte statistics, the poll and send records by
kind (their rules and script lines) and the 88-byte packing record.

gateway.tav: the 70-byte head (u16 AKA count at 0, u16 entry count at 2, rule-list counts at 4 and 5,
server count at 6, line width less 45 at 7, header-list counts at 8 and 9, replacement character at 10,
u32 size limit at 11, user name at 15, flags at 55), the footer and news texts, the AKAs (10 bytes:
domain, zone, net, node, point), both header lists (5-byte items, then their texts), both rule lists, the
593-byte news servers, then the entries: 37 bytes (u32 next entry at 0, AKA at 4, type in the low nibble
of 5, node at 17, u16 id at 35) and eight texts; each next entry at the offset the one before names.

The node secrets (password block, FTP passwords) are scrambled with the node's key: its name and the
non-zero bytes of its first address (five little-endian u16: domain, zone, net, node, point).

Usage: config_files.py --check-pair HOME   (the key in CORVANE_CONFIG_KEY)
Prints one line of facts and exits 0 when both files read whole and carry one stamp; with --check-pair
the facts also hold every own address, every account (user, domain, type, flags, masks) and every node
(id, addresses, name, kinds, the password block's flags and texts, the statistics, the binkp, e-mail
and directory-link records, the options record).
       config_files.py --servers HOME
Prints the facts of server.tav, ftpserv.tav and ftpuser.tav (each read whole, from its layout) as one
JSON line; fails on a file that does not hold together.
Usage: config_files.py --gateway HOME
Prints the facts of gateway.tav and exits 0 when it reads whole.
"""
import json
import os
import struct
import sys


class Scrambler:
    def __init__(self, key):
        self.k = bytearray(key)

    def run(self, data):
        k, n = self.k, len(self.k)
        out = bytearray(data)
        p = 0
        for i in range(len(out)):
            x = ((k[0] * (p % 256)) % 256) ^ k[p]
            out[i] ^= x
            k[p] = (k[p] + k[(p + 1) % n]) % 256 or 1
            p = (p + 1) % n
        return bytes(out)


class Reader:
    def __init__(self, data):
        self.d, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.d):
            raise ValueError("ends at %d, %d more bytes wanted" % (self.pos, n))
        b = self.d[self.pos:self.pos + n]
        self.pos += n
        return b

    def text(self):
        end = self.d.find(b"\0", self.pos)
        if end < 0:
            raise ValueError("a text without its NUL at %d" % self.pos)
        t = self.d[self.pos:end]
        self.pos = end + 1
        return t


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def rule_lists(r, count):
    for _ in range(count):
        head = r.take(2)
        if head[0] & 7 == 2:
            r.text()
        r.take(51 * (head[0] >> 3))


def read_general(data, key):
    r = Reader(data)
    s = Scrambler(key)
    rec = s.run(r.take(3237))
    if u16(rec, 0) != 0x021A or rec[2] != 0:
        raise ValueError("version %04x beta %d" % (u16(rec, 0), rec[2]))
    accounts = []
    for _ in range(rec[1346]):
        acc = bytearray(r.take(406))
        acc[40:] = s.run(bytes(acc[40:]))
        accounts.append({"user": cstr(acc[40:80]), "domain": cstr(acc[80:140]), "type": acc[402] & 15,
                         "flags": acc[402], "policy": acc[403]})
        rule_lists(r, acc[405])
        if acc[402] & 0x40:
            r.text()
            if acc[404] & 1:
                r.text()
    akas = [address_text(r.take(10)) for _ in range(rec[848])]
    r.take(3 * rec[850])
    r.take(30 * rec[849])
    r.take(60 * (rec[273] & 0x0F))
    r.take(81 * (rec[1361] & 0x1F))
    for at in (1546, 1547, 1550, 1366):
        r.take(85 * (rec[at] & 0x3F))
    for at in (1548, 1549, 1551, 1367):
        r.take(81 * (rec[at] & 0x3F))
    if r.pos != len(data):
        raise ValueError("%d bytes after the tables" % (len(data) - r.pos))
    return {"nodes": u16(rec, 3), "stamp": u32(rec, 269), "akas": rec[848], "accounts": rec[1346],
            "own": akas, "account_list": accounts,
            "masks": [u32(rec, 1351), u32(rec, 1355), u32(rec, 1524), u32(rec, 1528)],
            "transfer": {"flags_1559": rec[1559], "wait": rec[851], "stale": rec[846], "limit": u16(rec, 183)}}


def cstr(b):
    b = bytes(b)
    return b[:b.find(b"\0")].decode("latin-1") if b"\0" in b else b.decode("latin-1")


def address_text(b):
    domain, zone, net, node, point = struct.unpack("<5H", b)
    return "%d:%d/%d.%d" % (zone, net, node, point) + ("@%d" % domain if domain else "")


def node_key(name, first_address):
    return name + bytes(x for x in first_address if x)


def transport(rec, kind, is_poll, key, rules):
    if kind == 4:
        return {"host": cstr(rec[0:60]), "window": rec[60:72].hex(), "domain": cstr(rec[72:100]),
                "timeout": rec[100], "block": u16(rec, 101), "flags": rec[103]}
    if kind == 2 and is_poll:
        return {"options": rec[5], "mask": u32(rec, 6), "rules": rules}
    if kind == 2:
        return {"format": rec[0], "features": rec[1], "address": cstr(rec[3:103]), "tag": cstr(rec[103:153]),
                "part": u32(rec, 153), "mask": u32(rec, 157)}
    if kind == 1:
        shift = 0 if is_poll else 1
        return {"dir": cstr(rec[0:80]), "flags": rec[80], "busy": cstr(rec[81 + shift:161 + shift]),
                "own": cstr(rec[161 + shift:241 + shift])}
    if kind == 3:
        password = Scrambler(key).run(rec[100:130]) if key else rec[100:130]
        return {"host": cstr(rec[0:60]), "user": cstr(rec[60:100]), "password": cstr(password), "flags": rec[142]}
    return {}


POLL_SIZES = [0, 241, 10, 463, 115, 74, 0]
SEND_SIZES = [0, 242, 161, 463, 115, 74, 0, 241]


def read_nodes(data):
    r = Reader(data)
    head = r.take(9)
    count, stamp = u16(head, 3), u32(head, 5)
    names = []
    nodes = []
    at = 9
    for _ in range(count):
        r.pos = at
        slot = r.take(56)
        while u32(slot, 0) == 0:
            moved, cont = u32(slot, 4), u32(slot, 8)
            if moved == 0 and cont == 0:
                return {"count": count, "stamp": stamp, "names": names, "nodes": nodes, "ended_early": True}
            r.pos = moved or cont
            slot = r.take(56)
        if u32(slot, 0) != r.pos - 56:
            raise ValueError("slot at %d says %d" % (r.pos - 56, u32(slot, 0)))
        offsets = struct.unpack("<6I", r.take(24))
        addresses = r.take(10 * slot[22])
        name = r.text()
        node = {"id": u32(slot, 23), "name": name.decode("latin-1"), "kinds": slot[4], "flags5": slot[5],
                "flags7": slot[7], "flags8": slot[8], "packet": slot[6] & 3,
                "addresses": [address_text(addresses[i:i + 10]) for i in range(0, len(addresses), 10)]}
        key = node_key(name, addresses[:10] if addresses else bytes(10))
        if offsets[4]:
            node["second"] = r.text().decode("latin-1")
        end = r.pos
        if offsets[3]:
            r.pos = offsets[3]
            flags = r.take(1)[0]
            secret = r.take(r.take(1)[0])
            plain = Scrambler(key).run(secret) if key else secret
            node["password_flags"] = flags
            node["passwords"] = [t.decode("latin-1") for t in plain.split(b"\x01")[:4]]
            end = max(end, r.pos)
        if offsets[0]:
            r.pos = offsets[0]
            node["stats"] = list(struct.unpack("<8I", r.take(32)))
            end = max(end, r.pos)
        poll, send = (slot[4] >> 3) & 7, slot[4] & 7
        for off, kind, sizes, is_poll in ((offsets[1], poll, POLL_SIZES, True), (offsets[2], send, SEND_SIZES, False)):
            if not off or kind >= len(sizes) or not sizes[kind]:
                continue
            r.pos = off
            rec = r.take(sizes[kind])
            rules = []
            if is_poll and kind == 2:
                rules = [[x[0], cstr(x[1:])] for x in (r.take(51) for _ in range(rec[0]))]
            if kind == 3 and rec[142] & 8:
                r.take(160 * rec[143])
            node["poll" if is_poll else "send"] = transport(rec, kind, is_poll, key, rules)
            end = max(end, r.pos)
        if slot[7] & 0x10 and offsets[5]:
            r.pos = offsets[5]
            packing = r.take(88)
            node["options"] = {"choices": list(packing[2:6]), "number": u16(packing, 0), "name": cstr(packing[8:88])}
            end = max(end, r.pos)
        names.append(name.decode("latin-1"))
        nodes.append(node)
        del addresses
        at = end
    return {"count": count, "stamp": stamp, "names": names, "nodes": nodes, "ended_early": False}


def address(b, at):
    _, zone, net, node, point = struct.unpack_from("<5H", b, at)
    return "%d:%d/%d.%d" % (zone, net, node, point)


def read_gateway(data):
    r = Reader(data)
    head = r.take(70)
    akas, entries, rules_a, rules_b, servers = u16(head, 0), u16(head, 2), head[4], head[5], head[6]
    r.text()
    r.text()
    aka_list = [address(r.take(10), 0) for _ in range(akas)]
    r.take(5 * (head[8] + head[9]))
    for _ in range(head[8] + head[9]):
        r.text()
    rule_lists(r, rules_a)
    rule_lists(r, rules_b)
    r.take(593 * servers)
    found = []
    for i in range(entries):
        e = r.take(37)
        texts = [r.text().decode("latin-1") for _ in range(8)]
        found.append([e[5] & 15, u16(e, 35), address(e, 17), texts[1]])
        if i + 1 < entries:
            r.pos = u32(e, 0)
    return {
        "user": head[15:55].split(b"\0")[0].decode("latin-1"),
        "width": head[7] + 45,
        "replacement": chr(head[10]),
        "flags": head[55],
        "enabled": (head[55] >> 5) & 1,
        "headers": [head[8], head[9]],
        "akas": aka_list,
        "entries": found,
    }


# --- The server files, read from their layouts alone ---

def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def ztext(b, at, width):
    raw = b[at:at + width]
    return raw.split(b"\0", 1)[0].decode("latin-1")


def read_server_tav(path):
    """server.tav: the 81-byte head (switches, ident user id), the 249-byte binkp block, its line."""
    d = open(path, "rb").read()
    if len(d) < 81:
        raise ValueError("server.tav holds %d bytes, fewer than its head" % len(d))
    out = {"size": len(d), "switches": d[0], "ident_user": ztext(d, 1, 80)}
    if len(d) > 81:
        if len(d) < 330:
            raise ValueError("the binkp block ends early")
        out.update(port=u16(d, 81), domain=ztext(d, 83, 80), block_size=u16(d, 163), timeout=d[165],
                   history_kind=d[166], history_file=ztext(d, 167, 160), history_trim=u16(d, 327),
                   flags=d[329])
        r = Reader(d)
        r.pos = 330
        out["listen"] = r.text().decode("latin-1")
    return out


def read_ftpserv_tav(path):
    """ftpserv.tav: the 1034-byte head, the bind line, the IP lines, the set headers, the mounts."""
    d = open(path, "rb").read()
    r = Reader(d)
    h = r.take(1034)
    out = {"revision": u32(h, 0), "port": u16(h, 4), "set_count": u16(h, 6), "user_count": u16(h, 8),
           "limits": [u16(h, 10), u16(h, 12), u16(h, 14)], "failed_logins": u16(h, 16), "idle": u16(h, 18),
           "log_flags": u32(h, 521), "ip_count": u16(h, 1031), "server_flags": h[1033]}
    out["bind"] = r.text().decode("latin-1")
    out["ip_lines"] = [r.text().decode("latin-1") for _ in range(out["ip_count"])]
    sets = []
    for _ in range(out["set_count"]):
        s = r.take(32)
        sets.append({"changed": u32(s, 0), "name": ztext(s, 4, 20), "number": u16(s, 24), "mount_count": u16(s, 26)})
    for s in sets:
        s["mounts"] = [[r.text().decode("latin-1"), r.text().decode("latin-1")] for _ in range(s["mount_count"])]
    out["sets"] = sets
    if r.pos != len(d):
        raise ValueError("ftpserv.tav: %d bytes after the mounts" % (len(d) - r.pos))
    return out


def read_ftpuser_tav(path, count):
    """ftpuser.tav: count 374-byte users, then each user's 251-byte path entries."""
    d = open(path, "rb").read()
    r = Reader(d)
    users = []
    for _ in range(count):
        u = r.take(374)
        users.append({"name": ztext(u, 0, 40), "password": u[40:80].hex(), "home": ztext(u, 80, 250),
                      "flags": u[330], "class": u[330] & 3, "number": u16(u, 331), "set": u16(u, 333),
                      "node": u32(u, 335), "entry_count": u16(u, 339), "days_left": u16(u, 341),
                      "counters": [u32(u, 343), u32(u, 347), u32(u, 351), u32(u, 355)]})
    for user in users:
        entries = []
        for _ in range(user["entry_count"]):
            e = r.take(251)
            entries.append([ztext(e, 0, 250), e[250]])
        user["entries"] = entries
    if r.pos != len(d):
        raise ValueError("ftpuser.tav: %d bytes after the entries" % (len(d) - r.pos))
    return users


def servers_facts(home):
    facts = {}
    p = os.path.join(home, "server.tav")
    if os.path.exists(p):
        facts["server"] = read_server_tav(p)
    p = os.path.join(home, "ftpserv.tav")
    if os.path.exists(p):
        facts["ftpserv"] = read_ftpserv_tav(p)
        q = os.path.join(home, "ftpuser.tav")
        if os.path.exists(q):
            facts["ftpuser"] = read_ftpuser_tav(q, facts["ftpserv"]["user_count"])
    return facts


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--servers":
        print(json.dumps(servers_facts(sys.argv[2])))
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--gateway":
        with open(os.path.join(sys.argv[2], "gateway.tav"), "rb") as f:
            print(json.dumps(read_gateway(f.read())))
        return 0
    if len(sys.argv) != 3 or sys.argv[1] != "--check-pair":
        print(__doc__)
        return 2
    home = sys.argv[2]
    key = os.environ.get("CORVANE_CONFIG_KEY", "").encode("latin-1")
    if not key:
        print("CORVANE_CONFIG_KEY is not set")
        return 2
    with open(os.path.join(home, "general.tav"), "rb") as f:
        general = read_general(f.read(), key)
    with open(os.path.join(home, "nodes.tav"), "rb") as f:
        nodes = read_nodes(f.read())
    facts = {"general": general, "nodes": nodes}
    print(json.dumps(facts))
    ok = general["stamp"] == nodes["stamp"] and general["nodes"] == nodes["count"] == len(nodes["names"])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
