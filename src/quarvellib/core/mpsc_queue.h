#pragma once
#include <atomic>

namespace quarvel {

struct MpscNode {
    std::atomic<MpscNode*> m_pNext{nullptr};
};

// Intrusive multi-producer, single-consumer queue: a push is one atomic
// exchange, so producers never wait on each other or on the consumer.
class MpscQueue {
public:
    MpscQueue() : m_head(&m_stub), m_pTail(&m_stub) {}
    MpscQueue(const MpscQueue&) = delete;
    MpscQueue& operator=(const MpscQueue&) = delete;

    void Push(MpscNode* node) {
        node->m_pNext.store(nullptr, std::memory_order_relaxed);
        MpscNode* prev = m_head.exchange(node, std::memory_order_acq_rel);
        prev->m_pNext.store(node, std::memory_order_release);
    }

    // Consumer only. Null when empty, or when a producer is between its
    // exchange and its link; that producer signals the consumer afterwards.
    MpscNode* Pop() {
        MpscNode* tail = m_pTail;
        MpscNode* next = tail->m_pNext.load(std::memory_order_acquire);
        if (tail == &m_stub) {
            if (next == nullptr) return nullptr;
            m_pTail = next;
            tail = next;
            next = next->m_pNext.load(std::memory_order_acquire);
        }
        if (next != nullptr) {
            m_pTail = next;
            return tail;
        }
        if (tail != m_head.load(std::memory_order_acquire)) return nullptr;
        Push(&m_stub);
        next = tail->m_pNext.load(std::memory_order_acquire);
        if (next != nullptr) {
            m_pTail = next;
            return tail;
        }
        return nullptr;
    }

private:
    std::atomic<MpscNode*> m_head;
    MpscNode* m_pTail;
    MpscNode m_stub;
};

}  // namespace quarvel
