#include "util/fork_closed_pipe.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

// One pipe's ends as a forked child must see them: the numbers (-1: none),
// written by the kernel (pipe2) and by the slot's owner, and their inodes (0:
// not known yet). The fork handler reads them in the child, where no other
// thread runs.
struct ForkClosedPipe::Slot {
    enum State { FREE, USED, RETIRED };
    std::atomic<int> state{FREE};
    int fd[2] = {-1, -1};
    ino_t inode[2] = {0, 0};
};

namespace {

using Slot = ForkClosedPipe::Slot;

constexpr int kSlotsPerBlock = 64;

// Blocks are added in front and never freed: the handler walks them without a lock.
struct Block {
    Slot slots[kSlotsPerBlock];
    Block *next = nullptr;
};

std::atomic<Block *> head{nullptr};
// Forks between their prepare and parent handlers, in this process.
std::atomic<int> forksInProgress{0};
std::once_flag setUp;

// Whether the end listed as (fd, inode) is what `fd` holds in a forked child.
// A number whose inode is not known yet was made by pipe2 as the fork came:
// the child has that pipe's end there, or nothing.
bool listedEndIsHere(int fd, ino_t inode) {
    if (fd < 0) return false;
    if (inode == 0) return true;
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && info.st_ino == inode;
}

void beforeFork() { forksInProgress.fetch_add(1); }
void afterForkInParent() { forksInProgress.fetch_sub(1); }

// The child of a fork: close every listed end and forget them (fstat and
// close only).
void afterForkInChild() {
    for (Block *block = head.load(std::memory_order_acquire); block; block = block->next) {
        for (Slot &slot : block->slots) {
            if (slot.state.load(std::memory_order_relaxed) == Slot::FREE) continue;
            for (int k = 0; k < 2; ++k) {
                if (listedEndIsHere(slot.fd[k], slot.inode[k])) ::close(slot.fd[k]);
                slot.fd[k] = -1;
                slot.inode[k] = 0;
            }
            slot.state.store(Slot::FREE, std::memory_order_relaxed);
        }
    }
    forksInProgress.store(0);
}

void setUpOnce() { pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild); }

// A slot whose old ends may be dropped from the listing: no fork is in
// progress that copied the descriptor table before they were closed.
bool noForkInProgress() { return forksInProgress.load() == 0; }

Slot *claimSlot() {
    for (;;) {
        Block *first = head.load(std::memory_order_acquire);
        for (Block *block = first; block; block = block->next) {
            for (Slot &slot : block->slots) {
                int state = slot.state.load(std::memory_order_relaxed);
                if (state == Slot::USED || (state == Slot::RETIRED && !noForkInProgress())) continue;
                if (slot.state.compare_exchange_strong(state, Slot::USED, std::memory_order_acquire)) {
                    // A retired slot's old ends carry their inodes until here.
                    slot.fd[0] = slot.fd[1] = -1;
                    slot.inode[0] = slot.inode[1] = 0;
                    return &slot;
                }
            }
        }
        Block *block = new Block;
        block->slots[0].state.store(Slot::USED, std::memory_order_relaxed);
        block->next = first;
        if (head.compare_exchange_strong(first, block, std::memory_order_release)) return &block->slots[0];
        delete block;  // another thread added one: look again
    }
}

}  // namespace

ForkClosedPipe::ForkClosedPipe() : ownerPid(long(::getpid())) {
    std::call_once(setUp, &setUpOnce);
    slot = claimSlot();
    // Written by the kernel as the descriptors are made: a fork from here on
    // finds them listed.
    if (::pipe2(slot->fd, O_CLOEXEC) != 0) {
        error_ = errno;
        slot->fd[0] = slot->fd[1] = -1;
        slot->state.store(Slot::FREE, std::memory_order_release);
        slot = nullptr;
        return;
    }
    for (int k = 0; k < 2; ++k) {
        ends[k] = slot->fd[k];
        struct stat info;
        if (::fstat(ends[k], &info) == 0) slot->inode[k] = info.st_ino;
    }
}

ForkClosedPipe::~ForkClosedPipe() {
    if (!slot || inForkedChild()) return;
    closeEnd(0);
    closeEnd(1);
    // Listed ends left by closes during a fork stay until a claim finds no
    // fork in progress.
    const bool listed = slot->fd[0] >= 0 || slot->fd[1] >= 0;
    slot->state.store(listed ? Slot::RETIRED : Slot::FREE, std::memory_order_release);
}

int ForkClosedPipe::readEnd() const { return inForkedChild() ? -1 : ends[0]; }
int ForkClosedPipe::writeEnd() const { return inForkedChild() ? -1 : ends[1]; }

bool ForkClosedPipe::inForkedChild() const { return long(::getpid()) != ownerPid; }

void ForkClosedPipe::closeEnd(int end) {
    if (!slot || inForkedChild() || ends[end] < 0) return;
    ::close(ends[end]);
    ends[end] = -1;
    // A fork in progress may have copied the descriptor table before the
    // close and not yet the memory: the end stays listed for its child.
    if (noForkInProgress()) {
        slot->fd[end] = -1;
        slot->inode[end] = 0;
    }
}

}  // namespace util
