// ZnDArray: the growable array behind every list of the library.
#ifndef PELXAMESH_DARRAY_H
#define PELXAMESH_DARRAY_H

#include <pelxamesh/support.h>

#include <new>
#include <string.h>
#include <type_traits>

// A growable array of count entries in storage of capacity entries. Storage
// comes from znmalloc/znrealloc (so running out of memory raises
// ZnMemoryException) and grows by half its count at a time; it never shrinks
// when entries are removed. The array owns its storage, never what pointer
// entries point to.
//
// ByAssignment 0 moves entries as raw bytes (pointers and plain records);
// 1 copies them with their copy constructor. Either way T must be trivially
// destructible.
template <typename T, int ByAssignment = 0>
class ZnDArray {
    static_assert(std::is_trivially_destructible<T>::value, "ZnDArray holds plain values");
    static_assert(ByAssignment != 0 || std::is_trivially_copyable<T>::value,
                  "ZnDArray<T, 0> moves entries as bytes");

public:
    ZnDArray() : count_(0), capacity_(0), storage_(nullptr) {}
    ZnDArray(const ZnDArray& other) : count_(0), capacity_(0), storage_(nullptr) { *this = other; }
    ~ZnDArray()
    {
        count_ = 0;
        znfree(storage_);
    }

    // Makes this array hold the entries of other. The capacity grows, when it
    // is too small, to the larger of 1.5 x the old count and other's count.
    ZnDArray& operator=(const ZnDArray& other)
    {
        if (this == &other) return *this;
        if (other.count_ > capacity_) {
            int64_t grown = (int64_t)count_ * 3 / 2;
            reallocate(grown > other.count_ ? grown : other.count_);
        }
        copyIn(storage_, other.storage_, other.count_);
        count_ = other.count_;
        return *this;
    }

    // Number of entries.
    int size() const { return count_; }
    // Number of entries the storage holds without growing.
    int capacity() const { return capacity_; }
    // Entry i; i must be in 0..size()-1.
    T& operator[](int i) { return storage_[i]; }
    const T& operator[](int i) const { return storage_[i]; }
    T* begin() { return storage_; }
    T* end() { return storage_ + count_; }
    const T* begin() const { return storage_; }
    const T* end() const { return storage_ + count_; }

    // Appends one entry.
    void append(const T& value) { insert(count_, &value, 1); }
    // Appends n entries copied from src.
    void append(const T* src, int n) { insert(count_, src, n); }

    // Inserts n entries copied from src before position pos (0..size()).
    // The entries from pos on move up by n. src may point into this array's
    // own storage: it is found again after the move, at its old index when
    // that lies below pos, else n places further up.
    void insert(int pos, const T* src, int n)
    {
        if (n <= 0) return;
        if (pos < 0) pos = 0;
        if (pos > count_) pos = count_;
        int64_t srcIndex = -1;
        if (storage_ && src >= storage_ && src < storage_ + count_) srcIndex = src - storage_;
        int64_t needed = (int64_t)count_ + n;
        if (needed > capacity_) {
            int64_t grown = (int64_t)count_ * 3 / 2;
            reallocate(grown > needed ? grown : needed);
        }
        if (pos < count_) memmove((void*)(storage_ + pos + n), (const void*)(storage_ + pos), sizeof(T) * (size_t)(count_ - pos));
        if (srcIndex >= 0) src = storage_ + (srcIndex < pos ? srcIndex : srcIndex + n);
        if (srcIndex >= 0 || ByAssignment == 0) {
            memmove((void*)(storage_ + pos), (const void*)src, sizeof(T) * (size_t)n);
        } else {
            for (int i = 0; i < n; ++i) new (storage_ + pos + i) T(src[i]);
        }
        count_ += n;
    }

    // Removes entry pos; the entries behind it move down by one.
    void remove(int pos)
    {
        if (pos < 0 || pos >= count_) return;
        memmove((void*)(storage_ + pos), (const void*)(storage_ + pos + 1), sizeof(T) * (size_t)(count_ - pos - 1));
        --count_;
    }

    // Index of the first entry equal to value, or -1.
    int find(const T& value) const
    {
        for (int i = 0; i < count_; ++i)
            if (storage_[i] == value) return i;
        return -1;
    }

    // Exchanges contents with other.
    void swap(ZnDArray& other)
    {
        int c = count_, k = capacity_;
        T* s = storage_;
        count_ = other.count_, capacity_ = other.capacity_, storage_ = other.storage_;
        other.count_ = c, other.capacity_ = k, other.storage_ = s;
    }

    // Empties the array; its storage stays.
    void truncate() { count_ = 0; }

private:
    static void copyIn(T* dst, const T* src, int n)
    {
        if (n <= 0) return;
        if (ByAssignment == 0) {
            memcpy((void*)dst, (const void*)src, sizeof(T) * (size_t)n);
        } else {
            for (int i = 0; i < n; ++i) new (dst + i) T(src[i]);
        }
    }

    void reallocate(int64_t capacity)
    {
        if (capacity > 0x7fffffff || (uint64_t)capacity > SIZE_MAX / sizeof(T))
            throw ZnMemoryException("list too long");
        storage_ = (T*)znrealloc(storage_, sizeof(T) * (size_t)capacity);
        capacity_ = (int)capacity;
    }

    int count_;
    int capacity_;
    T* storage_;
};

#endif
