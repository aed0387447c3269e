/*
 * Keeps one verdict per directory, mount, uid and gid in a hash table, each node linked three
 * ways: into a tree by parent and sibling pointers, into a per-directory list headed in
 * of_directory, and into a per-user count in held. keep_chain evicts to stay within the bounds,
 * then adds nodes. Every removal goes through drop, which deletes a node with its subtree and
 * repairs the other structures.
 */
#include "ops/host/search_verdicts.h"

#include <unordered_map>

namespace ops::verdicts {

namespace {

// Bound: about 150 bytes each.
constexpr size_t max_verdicts = 32768;
constexpr size_t user_share = max_verdicts / 4;

// Equality includes the mount, so one directory seen through two mounts gets separate verdicts,
// joined by next_here.
struct verdict_key {
    dir_identity dir;
    uid_t uid;
    gid_t gid;
    bool operator==(const verdict_key &v) const
    {
        return dir.device == v.dir.device && dir.inode == v.dir.inode && dir.mount == v.dir.mount &&
               uid == v.uid && gid == v.gid;
    }
};
struct verdict_hash {
    size_t operator()(const verdict_key &v) const
    {
        return std::hash<ino_t>()(v.dir.inode) ^ (v.dir.mount << 7) ^ (static_cast<size_t>(v.uid) << 17) ^ v.gid;
    }
};

struct verdict {
    verdict_key key;
    verdict *parent = nullptr;
    verdict *first_child = nullptr, *next_sibling = nullptr, *prev_sibling = nullptr;
    // The other verdicts of the same directory (other callers, mounts).
    verdict *next_here = nullptr, *prev_here = nullptr;
};

auto &table = *new std::unordered_map<verdict_key, verdict *, verdict_hash>;
// The first verdict of each directory.
auto &of_directory = *new std::unordered_map<dir_key, verdict *, dir_hash>;
// How many verdicts each user holds.
auto &held = *new std::unordered_map<uid_t, size_t>;
auto &doomed = *new std::vector<verdict *>;

// Drops v and every verdict below it.
void drop(verdict *v)
{
    // Only the top node is unlinked from its siblings, because every node below it is deleted with
    // it.
    if (v->prev_sibling)
        v->prev_sibling->next_sibling = v->next_sibling;
    else if (v->parent)
        v->parent->first_child = v->next_sibling;
    if (v->next_sibling)
        v->next_sibling->prev_sibling = v->prev_sibling;
    doomed.push_back(v);
    while (!doomed.empty()) {
        verdict *d = doomed.back();
        doomed.pop_back();
        for (verdict *c = d->first_child; c; c = c->next_sibling)
            doomed.push_back(c);
        table.erase(d->key);
        // Where d headed its directory's list, the next node becomes the head, or the entry is
        // erased once the list is empty; that erasure ends drop_directory's loop.
        if (d->next_here)
            d->next_here->prev_here = d->prev_here;
        if (d->prev_here)
            d->prev_here->next_here = d->next_here;
        else if (d->next_here)
            of_directory[{d->key.dir.device, d->key.dir.inode}] = d->next_here;
        else
            of_directory.erase({d->key.dir.device, d->key.dir.inode});
        if (auto h = held.find(d->key.uid); h != held.end() && --h->second == 0)
            held.erase(h);
        delete d;
    }
}

// Every verdict of uid: each of its chains from the root.
void drop_user(uid_t uid)
{
    std::vector<verdict *> tops;
    // Tops are gathered first because drop erases from table while this loop would still walk it;
    // nodes below a top share its uid, since keep_chain links only under the same key.
    for (const auto &[key, v] : table)
        if (key.uid == uid && !v->parent)
            tops.push_back(v);
    for (verdict *v : tops)
        drop(v);
}

} // namespace

bool known(const dir_identity &dir, uid_t uid, gid_t gid)
{
    return table.count({dir, uid, gid}) != 0;
}

void drop_directory(dev_t device, ino_t inode)
{
    for (auto first = of_directory.find({device, inode}); first != of_directory.end();
         first = of_directory.find({device, inode}))
        drop(first->second);
}

bool any_of(dev_t device, ino_t inode)
{
    return of_directory.count({device, inode}) != 0;
}

bool keep_chain(const dir_identity *from, const std::vector<dir_identity> &dirs, uid_t uid, gid_t gid)
{
    // Example: a user holding 8190 verdicts who asks for 3 more gets 8193, which is above 8192,
    // and loses all of its own first; from may be among them, and the lookup below then returns
    // false.
    if (auto h = held.find(uid); h != held.end() && h->second + dirs.size() > user_share)
        drop_user(uid);
    if (table.size() + dirs.size() > max_verdicts)
        drop_greediest();
    verdict *parent = nullptr;
    if (from) {
        auto found = table.find({*from, uid, gid});
        if (found == table.end())
            return false;
        parent = found->second;
    }
    for (const dir_identity &dir : dirs) {
        verdict_key key{dir, uid, gid};
        // An already kept directory becomes the next parent without being relinked.
        if (auto found = table.find(key); found != table.end()) {
            parent = found->second;
            continue;
        }
        auto *v = new verdict{key, parent};
        if (parent) {
            v->next_sibling = parent->first_child;
            if (v->next_sibling)
                v->next_sibling->prev_sibling = v;
            parent->first_child = v;
        }
        verdict *&first = of_directory[{dir.device, dir.inode}];
        v->next_here = first;
        if (first)
            first->prev_here = v;
        first = v;
        table.emplace(key, v);
        ++held[uid];
        parent = v;
    }
    return true;
}

void drop_greediest()
{
    uid_t greediest = 0;
    size_t most = 0;
    // Ties keep the first user in map order; an empty held drops nothing.
    for (const auto &[uid, count] : held)
        if (count > most) {
            greediest = uid;
            most = count;
        }
    if (most > 0)
        drop_user(greediest);
}

void drop_all()
{
    while (!table.empty())
        drop_user(table.begin()->first.uid);
}

} // namespace ops::verdicts
