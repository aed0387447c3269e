#include "ops/open/hidden_pins.h"

#include "ops/open/open_files.h"
#include "ops/open/shares.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace ops {

namespace {

constexpr char hidden_prefix[] = ".fuse_hidden";
constexpr size_t prefix_length = sizeof hidden_prefix - 1;
constexpr size_t hidden_length = prefix_length + 16;

struct pinned_file {
    dev_t dir_device;  // the directory it was hidden in
    ino_t dir_inode;
    dev_t device;      // the file
    ino_t inode;
    int object;
};

// Keyed by the hidden name's digits, which the library makes unique among
// the files open at once; and the names of each file.
std::mutex &pins_lock = *new std::mutex;
std::unordered_map<uint64_t, pinned_file> &pins = *new std::unordered_map<uint64_t, pinned_file>;
std::unordered_multimap<ino_t, uint64_t> &names_of = *new std::unordered_multimap<ino_t, uint64_t>;

// Closes a kept file's descriptor, giving back the open file it was to
// the user who hid it.
void forget_pin_descriptor(int object)
{
    closing_open_file(object);
    close(object);
}

// Takes the pin of key out of both tables; its descriptor, or -1. Call with
// pins_lock.
int take(uint64_t key)
{
    auto p = pins.find(key);
    if (p == pins.end())
        return -1;
    auto [first, last] = names_of.equal_range(p->second.inode);
    for (auto n = first; n != last; ++n)
        if (n->second == key) {
            names_of.erase(n);
            break;
        }
    int object = p->second.object;
    pins.erase(p);
    return object;
}

bool (*release_check)() = nullptr;

// The digits of a hidden name (checked by hidden_shape).
uint64_t key_of(const char *name)
{
    uint64_t key = 0;
    for (const char *c = name + prefix_length; *c; ++c)
        key = key << 4 | static_cast<uint64_t>(*c <= '9' ? *c - '0' : *c - 'a' + 10);
    return key;
}

const char *last_component(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The pin of name in the directory st describes; null where there is none.
// Call with pins_lock.
pinned_file *find(const struct stat &dir, const char *name)
{
    auto p = pins.find(key_of(name));
    if (p == pins.end() || p->second.dir_device != dir.st_dev || p->second.dir_inode != dir.st_ino)
        return nullptr;
    return &p->second;
}

} // namespace

bool hidden_shape(const char *name)
{
    if (std::strncmp(name, hidden_prefix, prefix_length) != 0 || std::strlen(name) != hidden_length)
        return false;
    for (const char *c = name + prefix_length; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f')))
            return false;
    return true;
}

bool last_is_hidden(const char *path)
{
    return hidden_shape(last_component(path));
}

int pinned_copy(int dir, const char *name)
{
    struct stat st;
    if (!hidden_shape(name) || fstat(dir, &st) != 0)
        return -1;
    std::lock_guard<std::mutex> hold(pins_lock);
    pinned_file *p = find(st, name);
    // A copy made under the lock, so that no unpin closes it meanwhile.
    return p ? fcntl(p->object, F_DUPFD_CLOEXEC, 0) : -1;
}

int pin(int dir, const char *name, int object)
{
    struct stat st, file;
    if (!hidden_shape(name) || fstat(dir, &st) != 0 || fstat(object, &file) != 0) {
        forget_pin_descriptor(object);
        return -EINVAL;
    }
    {
        // The library makes each hidden name anew; one taken already keeps
        // its file (another caller, who is told the name is free, cannot
        // have a file kept there dropped).
        std::lock_guard<std::mutex> hold(pins_lock);
        if (!pins.emplace(key_of(name), pinned_file{st.st_dev, st.st_ino, file.st_dev, file.st_ino, object}).second) {
            forget_pin_descriptor(object);
            return -EEXIST;
        }
        names_of.emplace(file.st_ino, key_of(name));
    }
    // It goes with the last release of its opens; where that has just
    // happened, at once.
    if (!keep_until_released(file))
        unpin_file(file.st_dev, file.st_ino);
    return 0;
}

bool unpin(int dir, const char *name)
{
    struct stat st;
    if (!hidden_shape(name) || fstat(dir, &st) != 0)
        return false;
    int object;
    {
        std::lock_guard<std::mutex> hold(pins_lock);
        if (!find(st, name))
            return false;
        object = take(key_of(name));
    }
    forget_pin_descriptor(object);
    return true;
}

bool unpin_released(const char *path)
{
    const char *name = last_component(path);
    if (!hidden_shape(name))
        return false;
    int object;
    {
        std::lock_guard<std::mutex> hold(pins_lock);
        object = take(key_of(name));
    }
    if (object < 0)
        return false;
    forget_pin_descriptor(object);
    return true;
}

void unpin_file(dev_t device, ino_t inode)
{
    std::vector<uint64_t> keys;
    std::vector<int> objects;
    {
        std::lock_guard<std::mutex> hold(pins_lock);
        auto [first, last] = names_of.equal_range(inode);
        for (auto n = first; n != last; ++n)
            if (pins.at(n->second).device == device)
                keys.push_back(n->second);
        for (uint64_t key : keys)
            objects.push_back(take(key));
    }
    for (int object : objects)
        forget_pin_descriptor(object);
}

void set_release_check(bool (*check)())
{
    release_check = check;
}

bool releasing_step()
{
    return release_check && release_check();
}

} // namespace ops
