/*
 * Exercises the file queue in a scratch home directory that the QueueHome fixture sets up,
 * checking what callers get back as well as the bytes and files left on disk. The tests move from
 * id allocation through the ordered entry list and the records of "queue.idx" to the resend scan,
 * compaction, flush and recovery, and end with the use counts, the check value and parallel
 * appends. The node table, the configuration and the queue list are global state, so a test
 * arranges them first and reads them back afterwards. A flush frees the listed entries, so names
 * and ids needed later are taken before it.
 */
#include "core/crypto/transfer.h"
#include "mailer/queue/queue_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads the number from disk and not from g_config, so the tests see what a new run would start
// from. The four bytes are little-endian: 00 01 00 00 gives 0x100. The top byte is widened before
// its shift because a value of 0x80 or more would not fit a signed int. A missing or short file
// counts as 0.
uint32_t saved_queue_number(const std::string& queue_dir) {
    std::vector<uint8_t> b = read_bytes(queue_dir + "queue.no");
    return b.size() >= 4 ? uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24) : 0;
}

// Takes a snapshot of the list in its order while holding the list lock. The pointers stay usable
// only until the entries are freed, so a snapshot taken before queue_flush must not be followed
// after it.
std::vector<QueueEntry*> listed() {
    std::vector<QueueEntry*> v;
    queue_lock();
    for (QueueEntry* e = queue_first_entry(); e; e = e->next)
        v.push_back(e);
    queue_unlock();
    return v;
}

// Gives 2:5020/node without a domain or point. Nodes 1, 2 and 3 are the addresses of the fixture's
// first three table nodes, so address(1) leads to g_nodes.nodes[0].
FtnAddress address(uint16_t node) {
    return FtnAddress{0, 2, 5020, node, 0};
}

// ---- Ids ----

using QueueIds = QueueHome;

// The four files lie in three directories and block ids 1 to 4, so the search has to look in each
// directory. Starting at 0 also shows that 0 itself is passed over: the first id is 5.
TEST_F(QueueIds, SkipZeroAndEveryIdWhoseFilesExist) {
    write_bytes(queue_dir + "1.tq", {});
    write_bytes(queue_dir + "2.RQ", {}); // any case, as the file system would find it
    write_bytes(temp_dir + "3.mft", {});
    write_bytes(work_dir + "4.rpt", {});
    g_config.set_queue_number(0);
    EXPECT_EQ(queue_new_id(), 5u);
    EXPECT_EQ(queue_new_id(), 6u);
}

// Reads "queue.no" back after each id. The saved number must be strictly greater than the id just
// returned, or a run that starts from the file after a crash could hand out the same id again.
// Numbers are reserved a few at a time, so 40 ids in a row cover the moments when a reservation
// runs out as well as those within one.
TEST_F(QueueIds, QueueNoCoversEveryIdBeforeItIsHandedOut) {
    g_config.set_queue_number(0x100);
    uint32_t last = 0;
    for (int i = 0; i < 40; i++) {
        uint32_t id = queue_new_id();
        EXPECT_GT(id, last);
        EXPECT_GT(saved_queue_number(queue_dir), id) << "queue.no after id " << id;
        last = id;
    }
    // No id is skipped when nothing blocks it: 40 ids from 0x100 end at 0x127.
    EXPECT_EQ(last, 0x100u + 39);
}

// Ids reserved before the change must not be used up first: after 10 the next id is 500, not 11.
TEST_F(QueueIds, ANumberSetFromOutsideIsTakenUp) {
    g_config.set_queue_number(10);
    EXPECT_EQ(queue_new_id(), 10u);
    g_config.set_queue_number(500); // a reload of queue.no or the recovery
    EXPECT_EQ(queue_new_id(), 500u);
    EXPECT_EQ(queue_new_id(), 501u);
}

// ---- Entries ----

using QueueEntries = QueueHome;

// Beta is asked for first, so Alpha's entry has to be placed in front of an existing one. The rest
// of the test follows how an entry's flags decide whether it is found again or a second one is
// made for the same destination.
TEST_F(QueueEntries, ListOrderAndNeighbourFlags) {
    FtnAddress alpha = address(1), beta = address(2);
    QueueEntry* b = queue_entry_get(&beta, 0);
    QueueEntry* a = queue_entry_get(&alpha, 0);
    ASSERT_EQ(listed(), (std::vector<QueueEntry*>{a, b})) << "sorted before the last entry, not after it";
    EXPECT_EQ(queue_entry_get(&alpha, 0), a) << "found again";
    EXPECT_EQ(a->node, &g_nodes.nodes[0]);
    // Compares the whole flag word, so this also shows that neither neighbour flag is set: Alpha
    // and Beta do not compare equal.
    EXPECT_EQ(a->flags, QE_HAS_TQ | QE_CONFIGURED);
    EXPECT_NE(a->id, b->id);

    // Stands in for a send task that has started on the entry. From here a lookup has to pass over
    // it, since files added now could be missed by the running send.
    a->flags |= QE_TAKEN;
    QueueEntry* a2 = queue_entry_get(&alpha, 0);
    ASSERT_NE(a2, a) << "a taken entry takes no further files";
    // The new entry compares equal to the taken one and goes after it, ahead of Beta. Only the
    // newcomer is flagged, so its neighbour's flags do not change under a task that is working
    // with them.
    EXPECT_EQ(listed(), (std::vector<QueueEntry*>{a, a2, b}));
    EXPECT_TRUE(a2->flags & QE_SAME_AS_PREVIOUS);
    EXPECT_FALSE(a2->flags & QE_SAME_AS_NEXT);
    EXPECT_FALSE(a->flags & QE_SAME_AS_NEXT) << "the first keeps its flags";

    QueueEntry* m = queue_entry_get(&alpha, QUEUE_GET_MAIL_CLASS);
    EXPECT_NE(m, a2) << "mail-class entries stay apart";
    EXPECT_EQ(m->flags & (QE_MAIL_CLASS | QE_BUSY | QE_HAS_TQ), QE_MAIL_CLASS | QE_BUSY | QE_HAS_TQ);
    EXPECT_EQ(queue_entry_get(&alpha, QUEUE_GET_MAIL_CLASS), m);
}

// Asks for the e-mail entry last and still finds it first, because the transport kind is compared
// before the place in the node table. Within e-mail the lower account mask sorts first: 2 comes
// before 4.
TEST_F(QueueEntries, EMailEntriesSortByAccountMaskBeforeBinkp) {
    NodeRecord& gamma = g_nodes.nodes[2];
    gamma.send.mail_send()->set_account_mask(4);
    FtnAddress g = address(3), a = address(1);
    QueueEntry* ea = queue_entry_get(&a, 0);
    QueueEntry* eg = queue_entry_get(&g, 0);
    EXPECT_EQ(listed(), (std::vector<QueueEntry*>{eg, ea})) << "kind 2 before kind 4";
    // This entry is never inserted. Only its node is filled in, which is enough for this
    // comparison.
    QueueEntry t;
    NodeRecord other = queue_test_node("Other", 9, NODE_KIND_MAIL, 0);
    other.send.mail_send()->set_account_mask(2);
    t.node = &other;
    EXPECT_LT(queue_entry_compare(&t, eg), 0);
    other.send.mail_send()->set_account_mask(4);
    // Equal in order does not mean the same destination: two different e-mail nodes with mask 4
    // compare as 0. Code that looks for a destination must therefore compare the node or address
    // as well.
    EXPECT_EQ(queue_entry_compare(&t, eg), 0) << "e-mail entries compare by their accounts only";
}

// With no table node to match, the entry gets a temporary node that carries the address asked for.
// That address is what a second lookup goes by, so it must be in place once the entry is listed.
TEST_F(QueueEntries, AddressWithoutConfiguredNodeGetsAPrivateNode) {
    FtnAddress far = {0, 1, 100, 7, 3};
    QueueEntry* e = queue_entry_get(&far, 0);
    ASSERT_NE(e->node, nullptr);
    EXPECT_TRUE(e->node->temporary());
    ASSERT_EQ(e->node->addresses.size(), 1u);
    EXPECT_EQ(compare_address(&e->node->addresses[0], &far), 0);
    EXPECT_EQ(e->node->address_count(), 1);
    EXPECT_NE(e->node->lock, nullptr);
    EXPECT_FALSE(e->flags & QE_CONFIGURED);
    EXPECT_EQ(queue_entry_get(&far, 0), e) << "found by its node's first address";
    EXPECT_EQ(listed().back(), e) << "private nodes after the table";
}

// The counter and weekday travel in a circle: from the run state into the new private node, and
// back when the flush frees that node. Without the way back, the next private node would start
// again from 13 and weekday 4.
TEST_F(QueueEntries, PrivateNodeTakesTheRunStateBundleCounter) {
    g_config.set_private_bundle_counter(13);
    g_config.set_private_bundle_weekday(4);
    FtnAddress far = {0, 1, 100, 7, 0};
    QueueEntry* e = queue_entry_get(&far, 0);
    EXPECT_EQ(e->node->bundle_counter(), 13u);
    EXPECT_EQ(e->node->bundle_weekday(), 4u);
    // A node that named bundles on another weekday hands both values back at the flush.
    e->node->set_bundle_weekday(5);
    e->node->set_bundle_counter(2);
    // Marks the node as dirty. Only a dirty private node gives its values back when it is freed,
    // so the two setters alone are not relied on here.
    e->node->mark_slot_changed();
    queue_flush();
    EXPECT_EQ(g_config.private_bundle_weekday(), 5u);
    EXPECT_EQ(g_config.private_bundle_counter(), 2u);
}

// Kept outside the test because the hooks are plain function pointers, and a lambda that captures
// locals cannot be converted to one.
NodeRecord* nodelist_node = nullptr;
int held_calls = 0;

// Follows three outcomes of a lookup with no direct table match: a node supplied by the nodelist
// hook, a node reached through a route, and the same routed address with the route rules switched
// off.
TEST_F(QueueEntries, HooksForNodelistAndRoutes) {
    QueueHooks h{};
    // As the nodelist reader makes it: a name and a transport, no address and no lock.
    h.nodelist_lookup = [](const FtnAddress*) {
        nodelist_node = new NodeRecord;
        nodelist_node->name = "From the nodelist";
        nodelist_node->set_kinds(NODE_KIND_NONE, NODE_KIND_BINKP);
        return nodelist_node;
    };
    h.route_target = [](const FtnAddress* a, FtnAddress* target) {
        // Only node 77 is routed. Returning 0 leaves the target untouched and means that the
        // address goes direct.
        if (a->node != 77) return 0;
        *target = address(2); // routed via Beta
        return 1;
    };
    h.route_is_held = [](const FtnAddress*) {
        held_calls++;
        return 1;
    };
    queue_set_hooks(&h);
    g_config.set_nodelist_destinations(1);
    g_config.set_all_accounts_marked(1);
    FtnAddress listed_address = {0, 2, 5020, 500, 0};
    // Skipping the route rules makes sure the node can come only from the nodelist hook. The queue
    // then adds what the hook left out, the address and the lock, and both are checked below.
    QueueEntry* n = queue_entry_get(&listed_address, QUEUE_GET_NO_ROUTE);
    EXPECT_EQ(n->node, nodelist_node);
    EXPECT_TRUE(n->node->temporary());
    EXPECT_TRUE(n->node->send_mark()) << "binkp destinations are selected";
    ASSERT_EQ(n->node->addresses.size(), 1u);
    EXPECT_EQ(address_compare(&n->node->addresses[0], &listed_address), 0);
    EXPECT_EQ(n->node->address_count(), 1u);
    EXPECT_NE(n->node->lock, nullptr) << "the entry's node is locked like any other";
    EXPECT_EQ(n->node->name, "From the nodelist");
    EXPECT_EQ(queue_entry_get(&listed_address, QUEUE_GET_NO_ROUTE), n) << "found again by its address";

    FtnAddress routed = address(77);
    // The mark is set beforehand so that its removal by the hold rule can be seen.
    g_nodes.nodes[1].set_send_mark(true);
    QueueEntry* r = queue_entry_get(&routed, 0);
    EXPECT_EQ(r->node, &g_nodes.nodes[1]);
    EXPECT_FALSE(g_nodes.nodes[1].send_mark()) << "held back by the route rules";
    // A count of one also shows that the two earlier lookups with QUEUE_GET_NO_ROUTE did not ask
    // the hold hook.
    EXPECT_EQ(held_calls, 1);
    QueueEntry* direct = queue_entry_get(&routed, QUEUE_GET_NO_ROUTE);
    EXPECT_NE(direct->node, &g_nodes.nodes[1]) << "mode bit 1 skips the route rules";
}

// Such an entry already has its id but stays private to the caller until a node is bound and it is
// inserted. Insertion makes a copy, so the template is freed separately and the list holds the
// copy alone. The bound node belongs to the table, so freeing the template does not take it away
// from the copy.
TEST_F(QueueEntries, NullAddressMakesAnEntryOutsideTheList) {
    QueueEntry* e = queue_entry_get(nullptr, QUEUE_GET_MAIL_CLASS);
    EXPECT_EQ(e->node, nullptr);
    EXPECT_NE(e->id, 0u);
    EXPECT_TRUE(listed().empty());
    e->node = &g_nodes.nodes[0];
    QueueEntry* in = queue_entry_insert(e);
    queue_entry_free(e);
    EXPECT_EQ(listed(), (std::vector<QueueEntry*>{in}));
}

// The address has no configured node, so a thread that finds nothing must make both a node and an
// entry. If the search and the insertion were separate steps, two threads could both find nothing
// and the list would grow beyond one entry.
TEST_F(QueueEntries, ThreadsAskingForOneDestinationGetOneEntry) {
    FtnAddress far = {0, 3, 33, 3, 0};
    // Sized before the threads start, so each thread writes to its own element and the vector
    // never reallocates. The results are read only after every thread has been joined.
    std::vector<QueueEntry*> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); t++)
        threads.emplace_back([&, t] { got[t] = queue_entry_get(&far, 0); });
    for (std::thread& th : threads)
        th.join();
    for (QueueEntry* e : got)
        EXPECT_EQ(e, got[0]);
    EXPECT_EQ(listed().size(), 1u);
}

// The record supplies the name and the transport settings, while the send mark and the receipt
// mode come from the configuration. The marker 'm' at settings byte 3 must turn up at
// send.bytes[3], which shows that the block is copied from the right offset.
TEST_F(QueueEntries, NodeFromMailRecord) {
    std::vector<uint8_t> record(MailDestinationBody::FIXED, 0);
    memcpy(record.data(), "Mail Friend", 11);
    record[MailDestinationBody::settings_at + 3] = 'm';
    g_config.set_accounts_sent(1);
    g_config.set_default_node_receipts(1);
    NodeRecord* n = node_from_mail_record(record.data());
    EXPECT_EQ(n->name, "Mail Friend");
    EXPECT_EQ(n->send_kind(), unsigned(NODE_KIND_MAIL));
    ASSERT_EQ(n->send.bytes.size(), NodeMailSettings::size);
    EXPECT_EQ(n->send.bytes[3], 'm');
    EXPECT_TRUE(n->temporary());
    EXPECT_TRUE(n->send_mark());
    EXPECT_EQ(n->receipt_mode(), 1u);
    EXPECT_TRUE(n->addresses.empty());
    EXPECT_EQ(n->lock, nullptr);
    // No entry owns this node, so the test has to free it itself.
    queue_private_node_free(n);
}

// The list as plain walks make it: a new entry goes after every entry it does not sort below, and a
// destination finds the first entry in list order that may take its files.
struct LinearList {
    // Borrowed pointers in list order. The queue owns the entries, so this vector must be emptied
    // whenever the queue is flushed.
    std::vector<QueueEntry*> v;

    // Returns the position after the last entry that e does not sort below. If e compares as
    // greater, equal, equal and less against four entries, the result is 3, so equal entries keep
    // the order in which they were inserted.
    size_t place(const QueueEntry* e) const {
        size_t i = 0;
        while (i < v.size() && queue_entry_compare(e, v[i]) >= 0)
            i++;
        return i;
    }
    // The first match in list order wins. With a node, the entry must point to that very node and
    // have QE_HAS_TQ. Without one, the first address of the entry's node is compared and QE_HAS_TQ
    // plays no part.
    QueueEntry* find(const FtnAddress* a, const NodeRecord* node, bool mail_class) const {
        for (QueueEntry* e : v) {
            // Taken entries, entries of the other class and entries without a node cannot receive
            // the files, whatever their address.
            if ((e->flags & QE_TAKEN) || bool(e->flags & QE_MAIL_CLASS) != mail_class || !e->node) continue;
            if (node ? e->node == node && (e->flags & QE_HAS_TQ)
                     : !e->node->addresses.empty() && address_compare(&e->node->addresses[0], a) == 0)
                return e;
        }
        return nullptr;
    }
};

// Net 9 is routed via the second node of the table.
int route_net_9(const FtnAddress* a, FtnAddress* target) {
    // Any other net returns 0 and leaves the target unwritten. The test calls this function itself
    // as well as installing it as a hook, so the model and the queue follow the same rule.
    if (a->net != 9) return 0;
    *target = g_nodes.nodes[1].addresses[0];
    return 1;
}

// The zone goes into the first two bytes, low byte first, and the name follows. snprintf cuts a
// name that is too long and still ends it with a zero byte.
DomainEntry domain_entry(uint16_t zone, const char* name) {
    DomainEntry d{};
    d.bytes[0] = uint8_t(zone);
    d.bytes[1] = uint8_t(zone >> 8);
    snprintf(reinterpret_cast<char*>(d.bytes + 2), sizeof d.bytes - 2, "%s", name);
    return d;
}

// Runs a long random series of operations on the queue and on LinearList side by side, and
// compares order, links and flags after each new or found entry. The model is slow but plain, so a
// difference points to the queue's quicker lookup or placement.
TEST_F(QueueEntries, IndexedLookupAndInsertMatchALinearWalk) {
    // The fixture's nodes are replaced by a table with a chosen mix of kinds. This is done before
    // any entry exists, because entries hold pointers into the table.
    free_node_table();
    // Kinds in both orders, e-mail nodes of one account mask that compare equal, a news node.
    const struct {
        unsigned kind;
        uint32_t accounts;
    } table[] = {{NODE_KIND_BINKP, 0}, {NODE_KIND_MAIL, 4}, {NODE_KIND_BINKP, 0}, {NODE_KIND_MAIL, 1},
                 {NODE_KIND_NEWS, 0},  {NODE_KIND_MAIL, 4}, {NODE_KIND_FTP, 0}};
    for (size_t i = 0; i < std::size(table); i++) {
        g_nodes.nodes.push_back(queue_test_node("Table", uint16_t(i + 1), table[i].kind, uint32_t(0x2000 + i)));
        if (table[i].kind == NODE_KIND_MAIL) g_nodes.nodes.back().send.mail_send()->set_account_mask(table[i].accounts);
    }
    QueueHooks h{};
    h.route_target = route_net_9;
    queue_set_hooks(&h);
    // Configured, routed and unknown addresses; the last share zone, net, node and point and differ
    // only in the domain.
    std::vector<FtnAddress> pool;
    // Goes one past the table: nodes 1 to 7 are configured and 2:5020/8 is not, so it gets a
    // private node.
    for (uint16_t n = 1; n <= std::size(table) + 1; n++)
        pool.push_back(address(n));
    // These three addresses have no node of their own but share one routed target, so they should
    // meet in one entry unless the mode skips the routes.
    for (uint16_t n = 1; n <= 3; n++)
        pool.push_back({0, 2, 9, n, 0});
    for (uint16_t n = 100; n < 110; n++)
        pool.push_back({0, 1, 100, n, uint16_t(n % 3)});
    for (uint16_t d = 0; d <= 2; d++)
        pool.push_back({d, 2, 5020, 500, 1});
    static const DomainEntry domains[] = {domain_entry(2, "fidonet"), domain_entry(2, "othernet")};

    // The seed is fixed, so the same operations come in each run and the step number in a failure
    // trace can be reached again.
    std::mt19937 random(1717);
    auto pick = [&random](size_t n) { return size_t(random() % n); };
    LinearList ref;
    // The list is not emptied between the two rounds. Entries made while domains were ignored are
    // still there when domains begin to count, so a lookup has to obey the new comparison for old
    // entries too.
    for (bool with_domains : {false, true}) {
        SCOPED_TRACE(with_domains ? "domains compared" : "domains ignored");
        if (with_domains) address_set_tables({}, {}, domains);
        for (int op = 0; op < 3000; op++) {
            SCOPED_TRACE(op);
            // The flags before the operation. Once a new entry's flags have been slotted in, any
            // other difference means that the operation altered a neighbour.
            std::vector<uint16_t> flags_before;
            for (QueueEntry* e : ref.v)
                flags_before.push_back(e->flags);
            // Out of 100 draws, 55 are lookups, 20 direct insertions, 24 flag changes and one a
            // flush, so the list has time to grow between flushes.
            int what = int(pick(100));
            QueueEntry* made = nullptr;
            uint16_t template_flags = 0;
            if (what < 55) {
                const FtnAddress* a = &pool[pick(pool.size())];
                int mode = (pick(4) == 0 ? QUEUE_GET_MAIL_CLASS : 0) | (pick(4) == 0 ? QUEUE_GET_NO_ROUTE : 0);
                // Works out the node as the queue is expected to: a configured node for the
                // address itself comes first, and a route is tried only when there is none and the
                // mode allows it.
                NodeRecord* node = node_by_address(a);
                FtnAddress target;
                if (!node && !(mode & QUEUE_GET_NO_ROUTE) && route_net_9(a, &target)) node = node_by_address(&target);
                QueueEntry* expected = ref.find(a, node, mode & QUEUE_GET_MAIL_CLASS);
                QueueEntry* got = queue_entry_get(a, mode);
                if (expected) {
                    ASSERT_EQ(got, expected);
                } else {
                    // When the model finds no entry, the pointer returned must be one it has not
                    // seen. Any entry already in the list would be a wrong match.
                    ASSERT_EQ(std::find(ref.v.begin(), ref.v.end(), got), ref.v.end()) << "a new entry";
                    made = got;
                }
            } else if (what < 75) {
                QueueEntry t;
                switch (pick(4)) {
                case 0: t.node = &g_nodes.nodes[pick(g_nodes.nodes.size())]; break;
                case 1: t.node = nullptr; break;
                default: // a private node of another program's outbound, owned by its entry
                    t.node = queue_private_node_new();
                    node_set_identity(t.node, &pool[pick(pool.size())], 1, "");
                    t.node->set_kinds(NODE_KIND_BINKP, pick(2) ? NODE_KIND_BINKP : NODE_KIND_NEWS);
                }
                // Temporary nodes are ordered by the serial of their entry, so a random serial
                // puts this one in the middle of the private entries and not simply at their end.
                t.serial = uint32_t(pick(4000)); // among the serials of the entries made meanwhile
                t.flags = uint16_t((pick(2) ? QE_HAS_TQ : 0) | (pick(3) == 0 ? QE_MAIL_CLASS : 0) |
                                   (pick(4) == 0 ? QE_SAME_AS_NEXT : 0));
                // Remembered because the insertion adds its neighbour bits to whatever the
                // template carried. A QE_SAME_AS_NEXT drawn here must survive in the copy.
                template_flags = t.flags;
                made = queue_entry_insert(&t);
            } else if (what < 99) {
                if (ref.v.empty()) continue;
                static const uint16_t toggled[] = {QE_TAKEN, QE_HAS_TQ, QE_MAIL_CLASS};
                // Changes the flags of a listed entry directly, as a send task does. A lookup must
                // therefore judge an entry by its present flags and not by those it had when it
                // was inserted.
                ref.v[pick(ref.v.size())]->flags ^= toggled[pick(std::size(toggled))];
                continue;
            } else {
                queue_flush();
                // The flush has freed these entries, so the model must drop its pointers before
                // the next step compares any of them.
                ref.v.clear();
                ASSERT_EQ(queue_first_entry(), nullptr);
                continue;
            }
            if (made) {
                // The place is worked out before the model takes the entry, so the neighbours are
                // at - 1 and at. The entry already has its final node and serial, which the
                // comparison needs.
                size_t at = ref.place(made);
                uint16_t same = 0;
                if (at < ref.v.size() && queue_entry_compare(made, ref.v[at]) == 0) same |= QE_SAME_AS_NEXT;
                if (at > 0 && queue_entry_compare(made, ref.v[at - 1]) == 0) same |= QE_SAME_AS_PREVIOUS;
                // Bits 0x0001 and 0x0002 make up the mask 3. The place lies after all equal
                // entries, so the next one never compares equal, and QE_SAME_AS_NEXT can come only
                // from the template.
                ASSERT_EQ(made->flags & (QE_SAME_AS_NEXT | QE_SAME_AS_PREVIOUS), same | (template_flags & 3));
                // Keeps the saved flags in step with the model, so that index i means the same
                // entry in both below.
                flags_before.insert(flags_before.begin() + ptrdiff_t(at), made->flags);
                ref.v.insert(ref.v.begin() + ptrdiff_t(at), made);
            }
            std::vector<QueueEntry*> walked = listed();
            ASSERT_EQ(walked, ref.v);
            for (size_t i = 0; i < walked.size(); i++) {
                // The walk in listed() follows the next pointers only, so the backward links are
                // checked here. The first entry must have none.
                ASSERT_EQ(walked[i]->previous, i ? walked[i - 1] : nullptr);
                ASSERT_EQ(walked[i]->flags, flags_before[i]) << "only the new entry gets flags";
            }
        }
    }
    // The address tables are global, so the domains are taken out again for the tests that follow.
    address_set_tables({}, {}, {});
}

// ---- Index ----

using QueueIndex = QueueHome;

// Compares the raw file, so a field that is written late or at another offset shows up. The second
// record starts with its own offset, 0x1C, which is 28 and the length of the first, and its id
// 0x2B follows 0x2A.
TEST_F(QueueIndex, SlotIsWrittenWholeWhenReserved) {
    g_nodes.nodes[0].set_tracks_receipts(true);
    g_config.set_queue_number(0x2A);
    FtnAddress alpha = address(1);
    QueueEntry* e = queue_entry_get(&alpha, QUEUE_GET_MAIL_CLASS);
    QueueIndexRecord* r = queue_idx_create(e);
    EXPECT_TRUE(e->flags & QE_HAS_INDEX);
    EXPECT_TRUE(r->has_slot);
    QueueEntry* f = queue_entry_get(&alpha, 0);
    // Set before the index record is made, because that step writes the record to disk in full and
    // takes the entry's flags into account.
    f->flags |= QE_MULTI;
    queue_idx_create(f);
    std::vector<uint8_t> expected = hex("00000000 80000000 2A000000 0000 0000 00000000 00000000 01100000"
                                        "1C000000 00020000 2B000000 0000 0000 00000000 00000000 01100000");
    EXPECT_EQ(read_bytes(queue_dir + "queue.idx"), expected);
    r->set_queued(2);
    r->set_deadline(0x01020304);
    ASSERT_EQ(queue_idx_rewrite(r), 1);
    // Only the changed fields may differ after the rewrite. The queued count begins at byte 12,
    // and the deadline 0x01020304 is stored low byte first from byte 20. The second record must
    // stay as it was.
    expected[12] = 2;
    memcpy(expected.data() + 20, "\x04\x03\x02\x01", 4);
    EXPECT_EQ(read_bytes(queue_dir + "queue.idx"), expected);
}

// The record still exists in memory with its node id, so callers can use it in the same way, but
// it has no place in the file. A rewrite therefore returns 0.
TEST_F(QueueIndex, NodeWithoutReceiptTrackingGetsNoSlot) {
    FtnAddress beta = address(2);
    QueueEntry* e = queue_entry_get(&beta, 0);
    QueueIndexRecord* r = queue_idx_create(e);
    EXPECT_FALSE(r->has_slot);
    EXPECT_EQ(queue_idx_rewrite(r), 0);
    EXPECT_EQ(r->node_id(), 0x1002u);
    // Either no file or an empty one is accepted, since the rule is that no record is written, not
    // that the file is never created.
    EXPECT_FALSE(exists(queue_dir + "queue.idx") && !read_bytes(queue_dir + "queue.idx").empty());
}

// The file holds one whole record of 28 bytes and 3 bytes of a second, 31 in all. The new slot
// must begin at 28 and not at 31, or every later record would be read out of step. Two whole
// records then make 56 bytes.
TEST_F(QueueIndex, ATornTailIsOverwrittenByTheNextSlot) {
    std::vector<uint8_t> b = hex("00000000 00000000 07000000 0000 0000 00000000 00000000 01100000 1C0000");
    write_bytes(queue_dir + "queue.idx", b);
    g_nodes.nodes[0].set_tracks_receipts(true);
    FtnAddress alpha = address(1);
    QueueIndexRecord* r = queue_idx_create(queue_entry_get(&alpha, 0));
    EXPECT_EQ(r->own_offset(), 28u);
    EXPECT_EQ(read_bytes(queue_dir + "queue.idx").size(), 56u);
    std::vector<QueueIndexRecord> all;
    ASSERT_EQ(queue_idx_read_all(&all), 1);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id(), 7u);
    EXPECT_EQ(all[1].id(), r->id());
}

// An index record as the file holds it.
std::vector<uint8_t> index_record(uint32_t own, uint32_t flags, uint32_t id, uint16_t queued,
                                  uint16_t confirmed, uint32_t deadline, uint32_t node_id) {
    // The offset is part of the record itself, so the caller must pass the position at which the
    // bytes will lie: 0 for the first record, 28 for the second and so on.
    QueueIndexRecord r;
    r.set_own_offset(own);
    r.set_flags(flags);
    r.set_id(id);
    r.set_queued(queued);
    r.set_confirmed(confirmed);
    r.set_deadline(deadline);
    r.set_node_id(node_id);
    return std::vector<uint8_t>(r.bytes, r.bytes + QUEUE_INDEX_RECORD_SIZE);
}

// A .rq holding a file-to-send record, a sent-file record and a destination reference with two parts.
void write_rq(const std::string& path, const std::vector<uint8_t>& first_record = {}) {
    BufferedFile* f = file_open(path.c_str(), "c+bCs");
    // Carries the header of the record written last from one append to the next, which is how each
    // new record is linked to the one before it.
    QueueRecordHeader last;
    // A destination record has to lead the chain, ahead of the file records, for the tests in
    // which the node is rebuilt from the chain.
    if (!first_record.empty())
        queue_record_append(&last, f, QREC_MAIL_DESTINATION, first_record.data(), first_record.size(), false);
    std::vector<uint8_t> a = queue_body_file_to_send(QF_SENT, 0, 0, 0, 5, "/x/a", nullptr);
    queue_record_append(&last, f, QREC_FILE_TO_SEND, a.data(), a.size(), false);
    std::vector<uint8_t> s(SentFileBody::FIXED, 0);
    s[SentFileBody::parts_at] = 1;
    s.insert(s.end(), {'a', 0});
    queue_record_append(&last, f, QREC_SENT_FILE, s.data(), s.size(), false);
    std::vector<uint8_t> ref = hex("02100000 0000000000000000 00 00 00 02");
    queue_record_append(&last, f, QREC_DESTINATION_REF, ref.data(), ref.size(), false);
    file_close(f);
}

// Adds a clock value and two lookups to the common fixture. The tests write "queue.idx" and the
// .rq files by hand, run queue_resend_scan, and then compare the record on disk with the entry in
// the list.
struct ResendScan : QueueHome {
    uint32_t now = 0;
    void SetUp() override {
        // The base set-up has to run first, since it prepares the directories and the nodes that
        // the tests use.
        QueueHome::SetUp();
        now = uint32_t(time(nullptr));
    }
    QueueIndexRecord record_at(size_t k) {
        std::vector<QueueIndexRecord> all;
        EXPECT_EQ(queue_idx_read_all(&all), 1);
        // An index that is too short gives a blank record, so a test fails on its values and does
        // not read past the vector.
        return k < all.size() ? all[k] : QueueIndexRecord{};
    }
    QueueEntry* entry_of(uint32_t id) {
        for (QueueEntry* e : listed())
            if (e->id == id) return e;
        return nullptr;
    }
};

// Runs the scan on an index of one record per case. The outcome shows in four places: the flags on
// disk, the .rq file, the list and the log. Checking them together catches a decision that was
// only half carried out.
TEST_F(ResendScan, DecidesByFlagsCountsAndDeadline) {
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t id;
        uint16_t queued, confirmed;
        // Seconds relative to now. Zero means that no deadline is stored, not a deadline at this
        // moment.
        int64_t deadline_from_now;
        uint32_t node_id;
        bool with_rq;
        bool resend_bit;
        bool entry_expected;
        uint32_t flags_after;
        bool rq_after;
        // Null means that the log is not checked for this case.
        const char* logged;
    } cases[] = {
        {.what = "id 0 is dead",
         .flags = 0,
         .id = 0,
         .queued = 0,
         .confirmed = 0,
         .deadline_from_now = 0,
         .node_id = 0x1001,
         .with_rq = false,
         .resend_bit = false,
         .entry_expected = false,
         .flags_after = QI_DEAD,
         .rq_after = false,
         .logged = nullptr},
        {.what = "resend requested",
         .flags = QI_RESEND | QI_WAITING,
         .id = 0x51,
         .queued = 2,
         .confirmed = 0,
         .deadline_from_now = 0,
         .node_id = 0x1001,
         .with_rq = true,
         .resend_bit = false,
         .entry_expected = true,
         .flags_after = QI_RESEND | QI_WAITING,
         .rq_after = true,
         .logged = nullptr},
        {.what = "resend requested, no .rq",
         .flags = QI_RESEND,
         .id = 0x52,
         .queued = 1,
         .confirmed = 0,
         .deadline_from_now = 0,
         .node_id = 0x1001,
         .with_rq = false,
         .resend_bit = false,
         .entry_expected = false,
         .flags_after = QI_RESEND | QI_DEAD,
         .rq_after = false,
         .logged = "Queue 52: its receipt copy"},
        {.what = "time-out, node resends",
         .flags = QI_WAITING,
         .id = 0x53,
         .queued = 2,
         .confirmed = 1,
         .deadline_from_now = -10,
         .node_id = 0x1001,
         .with_rq = true,
         .resend_bit = true,
         .entry_expected = true,
         .flags_after = QI_WAITING | QI_RESEND,
         .rq_after = true,
         .logged = "Queue 53: no receipt in time; the files go again"},
        {.what = "time-out, node gives up",
         .flags = QI_WAITING,
         .id = 0x54,
         .queued = 2,
         .confirmed = 1,
         .deadline_from_now = -10,
         .node_id = 0x1001,
         .with_rq = true,
         .resend_bit = false,
         .entry_expected = false,
         .flags_after = QI_WAITING | QI_FINISHED,
         .rq_after = false,
         .logged = "Queue 54: no receipt in time; given up"},
        {.what = "deadline not yet there",
         .flags = QI_WAITING,
         .id = 0x55,
         .queued = 2,
         .confirmed = 1,
         .deadline_from_now = 3600,
         .node_id = 0x1001,
         .with_rq = true,
         .resend_bit = false,
         .entry_expected = false,
         .flags_after = QI_WAITING,
         .rq_after = true,
         .logged = nullptr},
        {.what = "never sent",
         .flags = 0,
         .id = 0x56,
         .queued = 1,
         .confirmed = 0,
         .deadline_from_now = 0,
         .node_id = 0x1002,
         .with_rq = true,
         .resend_bit = false,
         .entry_expected = true,
         .flags_after = 0,
         .rq_after = true,
         .logged = nullptr},
        {.what = "made in this run: one cycle later",
         .flags = QI_THIS_RUN,
         .id = 0x57,
         .queued = 1,
         .confirmed = 0,
         .deadline_from_now = 0,
         .node_id = 0x1002,
         .with_rq = true,
         .resend_bit = false,
         .entry_expected = false,
         .flags_after = QI_THIS_RUN,
         .rq_after = true,
         .logged = nullptr},
        {.what = "node gone",
         .flags = 0,
         .id = 0x58,
         .queued = 1,
         .confirmed = 0,
         .deadline_from_now = 0,
         .node_id = 0x9999,
         .with_rq = true,
         .resend_bit = false,
         .entry_expected = false,
         .flags_after = QI_DEAD,
         .rq_after = true,
         .logged = "Queue 58: its node no longer exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Turns the offset into an absolute time: -10 becomes ten seconds ago and has expired,
        // while 3600 lies an hour ahead. Zero stays zero.
        uint32_t deadline = c.deadline_from_now ? uint32_t(int64_t(now) + c.deadline_from_now) : 0;
        write_bytes(queue_dir + "queue.idx",
                    index_record(0, c.flags, c.id, c.queued, c.confirmed, deadline, c.node_id));
        std::string rq = queue_file_name(c.id, "rq");
        if (c.with_rq) write_rq(rq);
        // Only the first node is changed, so this matters to the cases with node id 0x1001. It is
        // set in each case because the value would otherwise carry over from the one before.
        g_nodes.nodes[0].set_resend_on_timeout(c.resend_bit);
        queue_resend_scan();
        QueueIndexRecord after = record_at(0);
        EXPECT_EQ(after.flags(), c.flags_after);
        EXPECT_EQ(exists(rq), c.rq_after);
        QueueEntry* e = entry_of(c.id);
        EXPECT_EQ(e != nullptr, c.entry_expected);
        if (e) {
            // There is no QE_HAS_TQ: an entry made by the scan sends from its receipt copy and has
            // no .tq chain.
            EXPECT_EQ(e->flags, QE_HAS_INDEX | QE_CONFIGURED | QE_SENDABLE);
            ASSERT_NE(e->index, nullptr);
            // The record in memory must agree with the one on disk, because a later rewrite from
            // the entry would otherwise undo the scan's decision.
            EXPECT_EQ(e->index->flags(), c.flags_after);
            EXPECT_TRUE(e->index->has_slot);
            EXPECT_EQ(e->node->node_id(), c.node_id);
        }
        if (c.logged) {
            // The expected texts include the queue id, so a line logged for an earlier case cannot
            // satisfy this one.
            EXPECT_NE(log_text().find(c.logged), std::string::npos);
        }
        // Takes the entry out of the list before the next case. The flush leaves receipt copies in
        // place, so the .rq is removed separately.
        queue_flush();
        std::filesystem::remove(rq);
    }
}

// A resend after a time-out has to be written into the chain as well as into the index, because
// the walk over the .rq decides file by file what goes. The deadline is cleared, so the old one
// cannot run out again before the files are sent.
TEST_F(ResendScan, ATimeOutThatResendsMarksEveryFileAndUnconfirmedPart) {
    g_nodes.nodes[0].set_resend_on_timeout(true);
    write_bytes(queue_dir + "queue.idx", index_record(0, QI_WAITING, 0x61, 1, 0, now - 5, 0x1001));
    std::string rq = queue_file_name(0x61, "rq");
    write_rq(rq);
    queue_resend_scan();
    QueueIndexRecord after = record_at(0);
    EXPECT_EQ(after.deadline(), 0u);
    QueueRecord* chain = queue_chain_load(rq.c_str());
    // The three records are checked one by one because the lines below follow these pointers.
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->next, nullptr);
    ASSERT_NE(chain->next->next, nullptr);
    // The sent mark stays and the resend mark is added to it, so the file's history is not lost.
    EXPECT_EQ(chain->file_flags(), QF_SENT | QF_RESEND);
    EXPECT_EQ(chain->next->file_flags(), QF_RESEND);
    QueueRecord* ref = chain->next->next;
    ASSERT_EQ(ref->part_status_count, 2u);
    EXPECT_EQ(ref->part_status[0], PART_RESEND);
    EXPECT_EQ(ref->part_status[1], PART_CONFIRMED) << "a confirmed part stays as it is";
    queue_chain_free(chain);
}

// Both index records have node id 0, so the node table cannot be searched by it. The first chain
// begins with a full destination record from which the node is rebuilt. The second has only a
// reference to a configured node, whose settings are copied into a temporary one.
TEST_F(ResendScan, AnEMailDestinationWithoutNodeIdGetsItsNodeFromTheChain) {
    std::vector<uint8_t> dest(MailDestinationBody::FIXED, 0);
    memcpy(dest.data(), "Far Away", 8);
    write_bytes(queue_dir + "queue.idx", index_record(0, 0, 0x71, 1, 0, 0, 0));
    write_rq(queue_file_name(0x71, "rq"), dest);
    // And one with only destination references: the settings of the node it names.
    std::vector<uint8_t> idx = read_bytes(queue_dir + "queue.idx");
    // The second record starts at byte 28, right behind the first, and says so in its own offset.
    append(idx, index_record(28, 0, 0x72, 1, 0, 0, 0));
    write_bytes(queue_dir + "queue.idx", idx);
    g_nodes.nodes[1].set_receipt_hours(36);
    g_nodes.nodes[1].set_send_mark(true);
    // A fill value that ordinary settings would hardly have, so the comparison at the end shows
    // that the whole block was copied.
    g_nodes.nodes[1].send.bytes.assign(NodeMailSettings::size, 0x11);
    write_rq(queue_file_name(0x72, "rq"));
    queue_resend_scan();
    QueueEntry* e = entry_of(0x71);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->node->name, "Far Away");
    EXPECT_EQ(e->node->send_kind(), unsigned(NODE_KIND_MAIL));
    EXPECT_FALSE(e->flags & QE_CONFIGURED);
    QueueEntry* r = entry_of(0x72);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->node->temporary());
    EXPECT_EQ(r->node->receipt_hours(), 36);
    EXPECT_TRUE(r->node->send_mark());
    EXPECT_EQ(r->node->send.bytes, g_nodes.nodes[1].send.bytes);
}

// QI_RESEND with a .rq present would normally bring a new entry. Here the list already has id
// 0x81, and a second entry with that id would share its files on disk, so the scan must leave the
// list at one.
TEST_F(ResendScan, AnIdAlreadyInTheListIsLeftToItsEntry) {
    FtnAddress alpha = address(1);
    g_config.set_queue_number(0x81);
    QueueEntry* e = queue_entry_get(&alpha, 0);
    ASSERT_EQ(e->id, 0x81u);
    write_bytes(queue_dir + "queue.idx", index_record(0, QI_RESEND, 0x81, 1, 0, 0, 0x1001));
    write_rq(queue_file_name(0x81, "rq"));
    queue_resend_scan();
    EXPECT_EQ(listed().size(), 1u);
}

// ---- Compaction ----

using Compaction = QueueHome;

// A waiting record is kept while receipts are outstanding: 1 of 3 confirmed stays, 2 of 2 goes.
// One that waits for no receipt goes too. The last row has the same no-wait flag but is not marked
// as waiting, so its files are still needed and it stays.
TEST_F(Compaction, KeepsOpenRecordsRenumberedAndDeletesTheRestsReceiptCopies) {
    struct Row {
        uint32_t flags;
        uint32_t id;
        uint16_t queued, confirmed;
        bool kept;
    } rows[] = {
        {.flags = 0, .id = 0x11, .queued = 1, .confirmed = 0, .kept = true},
        {.flags = QI_FINISHED, .id = 0x12, .queued = 1, .confirmed = 1, .kept = false},
        {.flags = QI_DEAD, .id = 0x13, .queued = 1, .confirmed = 0, .kept = false},
        {.flags = QI_WAITING | QI_THIS_RUN, .id = 0x14, .queued = 3, .confirmed = 1, .kept = true},
        {.flags = QI_WAITING, .id = 0x15, .queued = 2, .confirmed = 2, .kept = false},
        {.flags = QI_WAITING | QI_NO_RECEIPT_WAIT, .id = 0x16, .queued = 2, .confirmed = 0, .kept = false},
        {.flags = QI_THIS_RUN | QI_NO_RECEIPT_WAIT, .id = 0x17, .queued = 1, .confirmed = 0, .kept = true},
    };
    std::vector<uint8_t> idx;
    uint32_t own = 0;
    for (const Row& r : rows) {
        append(idx, index_record(own, r.flags, r.id, r.queued, r.confirmed, 0, 0x1001));
        own += 28;
        write_rq(queue_file_name(r.id, "rq"));
    }
    write_bytes(queue_dir + "queue.idx", idx);
    queue_idx_compact();
    std::vector<uint8_t> expected;
    uint32_t at = 0;
    // Builds the index that should remain. Records 0x11, 0x14 and 0x17 move from offsets 0, 84 and
    // 168 to 0, 28 and 56, and the stored offsets have to change with them. The this-run flag is
    // dropped, so the next scan treats them as older records.
    for (const Row& r : rows)
        if (r.kept) {
            append(expected,
                   index_record(at, r.flags & ~QI_THIS_RUN, r.id, r.queued, r.confirmed, 0, 0x1001));
            at += 28;
        }
    EXPECT_EQ(read_bytes(queue_dir + "queue.idx"), expected);
    for (const Row& r : rows)
        EXPECT_EQ(exists(queue_file_name(r.id, "rq")), r.kept) << std::hex << r.id;
    // The temporary file must have been renamed over the index and not left beside it.
    EXPECT_FALSE(exists(queue_dir + "queueidx.tmp"));
}

// The listed entry's record knows its place as offset 28, behind a dead record. While the entry is
// in the list, compaction leaves the file as it is, byte for byte. Once the flush has freed the
// entry, the dead record can go and 56 bytes become 28.
TEST_F(Compaction, RecordsThatEntriesStillHoldAreNotMoved) {
    g_nodes.nodes[0].set_tracks_receipts(true);
    FtnAddress alpha = address(1);
    write_bytes(queue_dir + "queue.idx", index_record(0, QI_DEAD, 0x21, 0, 0, 0, 0x1001));
    queue_idx_create(queue_entry_get(&alpha, 0));
    std::vector<uint8_t> before = read_bytes(queue_dir + "queue.idx");
    queue_idx_compact();
    EXPECT_EQ(read_bytes(queue_dir + "queue.idx"), before);
    queue_flush_and_compact();
    EXPECT_EQ(read_bytes(queue_dir + "queue.idx").size(), 28u) << "the dead record went, the live one stayed";
}

// ---- Flush and recovery ----

using FlushAndRecovery = QueueHome;

// Separates what belongs to one cycle from what outlives it: the .tq and the files listed in
// "rescan.q" go, while the receipt copy and the queued packet stay.
TEST_F(FlushAndRecovery, FlushDeletesChainsAndTheFilesOfTheRescanList) {
    FtnAddress alpha = address(1);
    QueueEntry* e = queue_entry_get(&alpha, 0);
    queue_with_receipt_copy(e, make_file("out/a.pkt"));
    // The names are built now because the flush frees the entry and its id with it.
    std::string tq = queue_file_name(e->id, "tq"), rq = queue_file_name(e->id, "rq");
    ASSERT_TRUE(exists(tq));
    std::string t1 = make_file("tmp/one.tmp"), t2 = make_file("tmp/two.tmp");
    rescan_list_add(t1.c_str());
    BufferedFile* f =
        file_open(queue_dir_path("rescan.q").c_str(), "aeCs"); // the manifest writer's lines end in LF
    // One line ends in LF and is followed by an empty CRLF line, so the reader has to accept both
    // endings and skip the blank.
    file_printf(f, "%s\n\r\n", t2.c_str());
    file_close(f);
    // The first line has two bytes of line end after its path, and the text printed above adds
    // three to the second path. This makes sure both forms really are in the file before the flush
    // reads it.
    EXPECT_EQ(read_bytes(queue_dir + "rescan.q").size(), t1.size() + 2 + t2.size() + 3);
    queue_flush();
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(exists(tq));
    EXPECT_TRUE(exists(rq)) << "the receipt copy outlives the flush";
    EXPECT_FALSE(exists(t1));
    EXPECT_FALSE(exists(t2));
    EXPECT_FALSE(exists(queue_dir + "rescan.q"));
    EXPECT_TRUE(exists(home + "/out/a.pkt"));
}

// Shared with the hook lambdas, which cannot capture locals.
std::atomic<int> users{0};

// Each wait lets one of the three users go, so the flush has to ask again after every wait and
// cannot take the first return as permission. The message is logged once for the whole wait, not
// once for each round.
TEST_F(FlushAndRecovery, FlushWaitsUntilNoTaskUsesTheOutbound) {
    users = 3;
    QueueHooks h{};
    h.outbound_users = [] { return users.load(); };
    h.outbound_wait = [](uint32_t) { users--; };
    queue_set_hooks(&h);
    queue_flush();
    EXPECT_EQ(users.load(), 0);
    std::string log = log_text();
    size_t first = log.find("Waiting until no session uses the outbound");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Waiting until no session uses the outbound", first + 1), std::string::npos)
        << "said once";
}

// The highest id, 0x52, belongs to a file in the temporary directory, so the next number must be
// 0x53. File names are read as hexadecimal, and "notanid.mft" must not count as an id. Of the two
// files named in the .tq, only the one flagged as temporary is deleted; the other is reported and
// left.
TEST_F(FlushAndRecovery, RecoveryDeletesChainsAndTemporariesAndRaisesIdsAboveEveryFile) {
    std::string temp = make_file("out/temp.pkt"), kept = make_file("out/kept.pkt"),
                listed_temp = make_file("x.tmp");
    BufferedFile* f = file_open(queue_file("20.tq").c_str(), "c+bCs");
    QueueRecordHeader last;
    std::vector<uint8_t> a = queue_body_file_to_send(QF_TEMPORARY, 0, 0, 0, 1, temp.c_str(), nullptr);
    std::vector<uint8_t> b = queue_body_file_to_send(QF_DELETE, 0, 0, 0, 1, kept.c_str(), nullptr);
    queue_record_append(&last, f, QREC_FILE_TO_SEND, a.data(), a.size(), false);
    queue_record_append(&last, f, QREC_FILE_TO_SEND, b.data(), b.size(), false);
    file_close(f);
    write_rq(queue_file("30.rq"));
    write_bytes(work_dir + "41.rpt", {});
    write_bytes(temp_dir + "52.mft", {});
    write_bytes(temp_dir + "notanid.mft", {});
    rescan_list_add(listed_temp.c_str());
    // Set far below the ids on disk, so that the raising of the number can be seen.
    g_config.set_queue_number(5);
    queue_startup_recovery();
    EXPECT_FALSE(exists(queue_file("20.tq")));
    EXPECT_FALSE(exists(temp));
    EXPECT_TRUE(exists(kept));
    EXPECT_FALSE(exists(listed_temp));
    EXPECT_TRUE(exists(queue_file("30.rq")));
    EXPECT_EQ(g_config.queue_number(), 0x53u);
    // The file may be further ahead than the number in memory, because ids are reserved in
    // advance.
    EXPECT_GE(saved_queue_number(queue_dir), 0x53u);
    EXPECT_EQ(queue_new_id(), 0x53u);
    std::string log = log_text();
    EXPECT_NE(log.find("Cleaning up the file queue"), std::string::npos);
    EXPECT_NE(log.find(kept + " was queued by an earlier run; it is left where it is"), std::string::npos) << log;
    EXPECT_EQ(log.find(temp + " was queued"), std::string::npos) << "a temporary file is deleted, not reported";
}

// ---- Use counts ----

using UseCounts = QueueHome;

// Three destinations share one file. The count runs 3, 2, 1 and the file must be there at each of
// these; the release that brings it to 0 deletes it.
TEST_F(UseCounts, ASharedFileIsDeletedOnlyByTheLastRelease) {
    std::string p = make_file("out/shared.pkt");
    for (int dest = 0; dest < 3; dest++)
        action_list_add(p.c_str(), USE_DELETE);
    EXPECT_EQ(action_list_find(p.c_str(), USE_DELETE), 3);
    action_list_release(p.c_str(), USE_DELETE);
    action_list_release(p.c_str(), USE_DELETE);
    EXPECT_TRUE(exists(p));
    action_list_release(p.c_str(), USE_DELETE);
    EXPECT_FALSE(exists(p));
}

// The same rule with many paths at once, so that counts of different files cannot be mixed up.
// After two of three releases all 1500 files must remain. The third is given only to even indexes,
// so exactly the odd ones are left.
TEST_F(UseCounts, FifteenHundredPathsThreeUsersEach) {
    std::vector<std::string> paths;
    for (int i = 0; i < 1500; i++)
        paths.push_back(make_file("many/f" + std::to_string(i), 1));
    for (int round = 0; round < 3; round++)
        for (const std::string& p : paths)
            action_list_add(p.c_str(), USE_DELETE);
    for (int round = 0; round < 2; round++)
        for (const std::string& p : paths)
            action_list_release(p.c_str(), USE_DELETE);
    size_t left = 0;
    for (const std::string& p : paths)
        left += exists(p);
    EXPECT_EQ(left, paths.size()) << "no file goes while a destination still needs it";
    for (size_t i = 0; i < paths.size(); i += 2)
        action_list_release(paths[i].c_str(), USE_DELETE);
    for (size_t i = 0; i < paths.size(); i++)
        EXPECT_EQ(exists(paths[i]), i % 2 == 1) << paths[i];
}

// A file may wait for an attachment and for a delete or cut together. Whichever release comes last
// triggers the action, so the file must still have its full 50 bytes after the first one.
TEST_F(UseCounts, AttachmentAndDeleteWhicheverReleasesLast) {
    struct Case {
        const char* what;
        int list; // the list that acts besides the attach list
        bool attach_first;
    } cases[] = {
        {.what = "delete released first", .list = USE_DELETE, .attach_first = false},
        {.what = "attachment released first", .list = USE_DELETE, .attach_first = true},
        {.what = "cut released first", .list = USE_TRUNCATE, .attach_first = false},
        {.what = "attachment before the cut", .list = USE_TRUNCATE, .attach_first = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = make_file("out/both.pkt", 50);
        action_list_add(p.c_str(), USE_ATTACH);
        action_list_add(p.c_str(), c.list);
        action_list_release(p.c_str(), c.attach_first ? USE_ATTACH : c.list);
        EXPECT_TRUE(exists(p));
        EXPECT_EQ(std::filesystem::file_size(p), 50u);
        action_list_release(p.c_str(), c.attach_first ? c.list : USE_ATTACH);
        if (c.list == USE_DELETE)
            EXPECT_FALSE(exists(p));
        else
            EXPECT_EQ(std::filesystem::file_size(p), 0u);
        // Clears the lists so that the next case, which uses the same path, starts without old
        // counts.
        action_lists_free();
        std::filesystem::remove(p);
    }
}

// Without a count there is nobody else to wait for, so one release is enough. The attach list has
// no action of its own, and that file keeps its 9 bytes.
TEST_F(UseCounts, AFileNotInTheListIsActedOnAtOnce) {
    std::string d = make_file("d.pkt"), t = make_file("t.pkt", 9), a = make_file("a.pkt", 9);
    action_list_release(d.c_str(), USE_DELETE);
    action_list_release(t.c_str(), USE_TRUNCATE);
    action_list_release(a.c_str(), USE_ATTACH);
    EXPECT_FALSE(exists(d));
    EXPECT_EQ(std::filesystem::file_size(t), 0u);
    EXPECT_EQ(std::filesystem::file_size(a), 9u);
}

// The count belongs to the file, not to the text of its path. A path with an extra "./" and a hard
// link both lead to the same file, so three additions give one count of 3. With a count for each
// name, the first release would already have deleted it.
TEST_F(UseCounts, OneFileUnderTwoNamesSharesOneCount) {
    std::string p = make_file("out/one.pkt");
    std::string other = home + "/out/./one.pkt";
    std::string link = home + "/out/link.pkt";
    ASSERT_EQ(::link(p.c_str(), link.c_str()), 0);
    action_list_add(p.c_str(), USE_DELETE);
    action_list_add(other.c_str(), USE_DELETE);
    action_list_add(link.c_str(), USE_DELETE);
    EXPECT_EQ(action_list_find(link.c_str(), USE_DELETE), 3);
    action_list_release(other.c_str(), USE_DELETE);
    action_list_release(p.c_str(), USE_DELETE);
    EXPECT_TRUE(exists(p));
    action_list_release(link.c_str(), USE_DELETE);
    EXPECT_FALSE(exists(link));
}

// The rename puts a different file under the counted name. The release must notice that it is not
// the file that was queued, because its contents have not been sent.
TEST_F(UseCounts, AFileReplacedSinceItWasCountedIsLeftAlone) {
    std::string p = make_file("out/bundle.mo0");
    action_list_add(p.c_str(), USE_DELETE);
    std::string fresh = make_file("out/fresh.tmp", 33);
    std::filesystem::rename(fresh, p); // another program wrote a new file under the name
    action_list_release(p.c_str(), USE_DELETE);
    EXPECT_TRUE(exists(p));
    EXPECT_EQ(std::filesystem::file_size(p), 33u);
    EXPECT_NE(log_text().find("changed since it was queued"), std::string::npos);
}

// A file queued as foreign is compared with the state it had when it was counted. A change by
// someone else keeps it, while a change announced as our own is accepted. In the last case the
// earlier foreign change must still count: announcing our patch may not cover it up.
TEST_F(UseCounts, AForeignFileIsKeptWhenWrittenToUnlessTheWriteWasOurs) {
    struct Case {
        const char* name;
        int list;
        bool other_writes, we_patch; // another program appends first; then our after-send patch
        bool kept;
    } cases[] = {
        {.name = "delete, another program wrote", .list = USE_DELETE, .other_writes = true, .we_patch = false, .kept = true},
        {.name = "cut, another program wrote", .list = USE_TRUNCATE, .other_writes = true, .we_patch = false, .kept = true},
        {.name = "delete, we patched it", .list = USE_DELETE, .other_writes = false, .we_patch = true, .kept = false},
        {.name = "another program wrote, then we patched", .list = USE_DELETE, .other_writes = true, .we_patch = true,
         .kept = true},
    };
    auto append = [](const std::string& p, const char* text) {
        FILE* f = fopen(p.c_str(), "ab");
        fputs(text, f);
        fclose(f);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = make_file("out/foreign.pkt", 20);
        action_list_add(p.c_str(), USE_ATTACH, true);
        action_list_add(p.c_str(), c.list, true);
        // Releases the delete or cut first, so that it stays pending until the attachment is
        // released and the file can change in between.
        action_list_release(p.c_str(), c.list);
        if (c.other_writes) append(p, "appended");
        if (c.we_patch) {
            // The state just before our patch. It lets the list tell whether the file was still as
            // counted at that point, or had already been changed by someone else.
            struct stat before;
            ASSERT_EQ(stat(p.c_str(), &before), 0);
            // A later write time, as a patch a moment afterwards would leave.
            struct timespec t[2] = {{.tv_sec = time(nullptr) + 2, .tv_nsec = 0}, {.tv_sec = time(nullptr) + 2, .tv_nsec = 0}};
            utimensat(AT_FDCWD, p.c_str(), t, 0);
            action_list_note_own_write(p.c_str(), &before);
        }
        // The attachment released last: the delete or cut that waited for it checks the file.
        action_list_release(p.c_str(), USE_ATTACH);
        if (c.kept)
            EXPECT_EQ(std::filesystem::file_size(p), 28u);
        else
            EXPECT_FALSE(exists(p));
        action_lists_free();
        std::filesystem::remove(p);
    }
}

// A count whose uses all went belongs to no queueing any more: the same file (or a new one that got
// its inode) queued again as ours is not held to the state a foreign queueing once saw.
TEST_F(UseCounts, AFinishedForeignCountDoesNotHoldALaterQueueing) {
    // Appending changes the size and the write time but keeps the same file under the name, so the
    // later queueing meets the file that the finished count was for.
    auto append = [](const std::string& p) {
        FILE* f = fopen(p.c_str(), "ab");
        fputs("more", f);
        fclose(f);
    };
    std::string p = make_file("out/reused.pkt", 20);
    action_list_add(p.c_str(), USE_DELETE, true);
    append(p);
    action_list_release(p.c_str(), USE_DELETE);
    ASSERT_TRUE(exists(p)) << "written to after a foreign queueing: kept";
    // Now queued as our own, so growing before the send is normal and must not keep the file.
    action_list_add(p.c_str(), USE_DELETE, false);
    append(p); // our own file grows before its send
    action_list_release(p.c_str(), USE_DELETE);
    EXPECT_FALSE(exists(p));
}

// One file has a count and the other has none, since both ways would otherwise end in a deletion.
// The setting must stop each of them.
TEST_F(UseCounts, KeepSentFilesReleasesNothing) {
    g_config.set_keep_sent_files(1);
    std::string p = make_file("keep.pkt"), q = make_file("keep2.pkt");
    action_list_add(p.c_str(), USE_DELETE);
    action_list_release(p.c_str(), USE_DELETE);
    action_list_release(q.c_str(), USE_DELETE);
    EXPECT_TRUE(exists(p));
    EXPECT_TRUE(exists(q));
}

// ---- Transfer check value ----

TEST_F(QueueEntries, TransferCheckValueIsKeyedWithTheSubjectTag) {
    // Computes the expected value from inputs spelled out by hand, so a wrong choice of field in
    // transfer_check_value shows up. The node's subject tag serves as the password.
    NodeRecord& gamma = g_nodes.nodes[2];
    gamma.send.mail_send()->set_subject_tag("secret");
    g_config.set_sysop_name("Sysop");
    FtnAddress g = address(3);
    QueueEntry* e = queue_entry_get(&g, 0);
    QueueRecord file;
    file.header.set_type_length(QREC_FILE_TO_SEND, 0);
    file.body = queue_body_file_to_send(0, 0, 0, 0, 4242, "/out/dir/nodelist.z12", nullptr);
    // Fills the record's parsed fields from the raw body, as loading a chain would.
    queue_record_parse(&file);
    TransferCheckInput in{};
    in.password = "secret";
    in.node_name = "Gamma";
    in.own_name = "Sysop";
    in.node_address = "2:5020/3";
    in.own_address = "0:0/0"; // no own addresses configured
    // The name is the last part of the queued path, without its directories, since the receiver
    // does not know the local path.
    in.file_name = "nodelist.z12";
    in.file_size = 4242;
    in.file_date = "05 Mar 99  14:03:09";
    in.transfer_id = "id@x";
    uint32_t v = transfer_check_value(e, &file, "05 Mar 99  14:03:09", "id@x");
    EXPECT_EQ(v, transfer_check_compute(in));
    // Changes the case of one letter, which must already give another value.
    gamma.send.mail_send()->set_subject_tag("secreT");
    EXPECT_NE(transfer_check_value(e, &file, "05 Mar 99  14:03:09", "id@x"), v);
}

} // namespace

namespace {

// Eight threads append 25 records each to one chain. An append writes a record and then links it
// to the previous one, so without the entry's append lock two threads could link to the same place
// and one record would drop out of the chain.
TEST_F(QueueEntries, ThreadsAppendingToOneEntryLoseNoRecord) {
    FtnAddress alpha = address(1);
    QueueEntry* e = queue_entry_get(&alpha, QUEUE_GET_MAIL_CLASS);
    const int THREADS = 8, EACH = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([e, t] {
            for (int i = 0; i < EACH; i++) {
                // The thread and step numbers make each text unique. All 200 must be found in the
                // set, and a record that appeared twice could not hide a lost one.
                std::string text = "report " + std::to_string(t) + "." + std::to_string(i);
                std::vector<uint8_t> b = queue_body_text(text.c_str());
                EXPECT_EQ(queue_tq_append(e, QREC_TEXT, b.data(), b.size()), 1);
            }
        });
    for (std::thread& th : threads)
        th.join();
    std::set<std::string> seen;
    QueueRecord* chain = queue_chain_load(queue_file_name(e->id, "tq").c_str());
    for (QueueRecord* r = chain; r; r = r->next)
        seen.insert(r->text ? r->text : "");
    queue_chain_free(chain);
    EXPECT_EQ(seen.size(), size_t(THREADS * EACH));
}

} // namespace
