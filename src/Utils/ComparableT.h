#pragma once

#include <algorithm>
#include <cstddef>

namespace Utils
{
    // Comparison operators for a type derived from ComparableT<TDerived>. The derived type supplies
    // its comparison value as `CastToInt() const` (smart enums give their integer value), and two
    // objects compare as their values do. The base holds no state.
    template <class TDerived>
    class ComparableT
    {
    public:
        friend bool operator==(const TDerived& a, const TDerived& b) { return a.CastToInt() == b.CastToInt(); }
        friend bool operator!=(const TDerived& a, const TDerived& b) { return a.CastToInt() != b.CastToInt(); }
        friend bool operator<(const TDerived& a, const TDerived& b) { return a.CastToInt() < b.CastToInt(); }
        friend bool operator>(const TDerived& a, const TDerived& b) { return a.CastToInt() > b.CastToInt(); }
        friend bool operator<=(const TDerived& a, const TDerived& b) { return a.CastToInt() <= b.CastToInt(); }
        friend bool operator>=(const TDerived& a, const TDerived& b) { return a.CastToInt() >= b.CastToInt(); }

    protected:
        ComparableT() = default;
        ~ComparableT() = default;
    };

    // Three-way comparison through operator< alone: 1 when b < a, -1 when a < b, otherwise 0.
    template <class T>
    int CompareToInt(const T& a, const T& b)
    {
        if (b < a)
        {
            return 1;
        }
        if (a < b)
        {
            return -1;
        }
        return 0;
    }

    // Compares two sequences element by element up to the shorter length; the first non-zero
    // result of compare decides. Otherwise the shorter sequence comes first.
    template <class TCont1, class TCont2, class TCompare>
    int CompareContToInt(const TCont1& a, const TCont2& b, TCompare compare)
    {
        const std::size_t n = std::min<std::size_t>(a.size(), b.size());
        auto ia = a.begin();
        auto ib = b.begin();
        for (std::size_t i = 0; i < n; ++i, ++ia, ++ib)
        {
            const int res = compare(*ia, *ib);
            if (res != 0)
            {
                return res;
            }
        }
        if (a.size() > b.size())
        {
            return 1;
        }
        if (a.size() < b.size())
        {
            return -1;
        }
        return 0;
    }
}  // namespace Utils
