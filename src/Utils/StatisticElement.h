#pragma once

// Running statistics of a series of samples: count, sum, smallest, largest and last value, the
// average, and a mark for lost precision.
//
// A plain value without a lock; its owner keeps it on one thread or guards it. Reading Sum,
// Average, Min, Max or Last of an empty element is the hard assertion "!Empty()"; Count, Empty and
// ToString are always allowed.
//
// The count wraps after 2^32 - 1 samples: the overflow mark is set, the sum cleared, and the
// element reads as empty until the next sample starts it afresh. For a floating sum, a sample (or
// merged sum) that does not move the sum in its own direction sets the overflow mark as well.
//
// Instances: <int, long, unsigned int> (the average is the 64-bit integer quotient) and
// <double, double, unsigned int>.

#include <algorithm>
#include <sstream>
#include <string>
#include <type_traits>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    namespace StatisticElementDetail
    {
        void FakeInit();
    }

    template <class TElement, class TAccum, class TCounter>
    class StatisticElement
    {
    public:
        // Bits of the ToString flags, in the order of the text.
        enum
        {
            c_last = 1,
            c_avg = 2,
            c_min = 4,
            c_max = 8,
            c_sum = 16,
            c_count = 32,
            c_overflow = 64,
        };

        // front is written before the values by ToString, back behind them.
        StatisticElement(const std::string& front, const std::string& back) : m_front(front), m_back(back)
        {
            StatisticElementDetail::FakeInit();
        }

        void Add(const TElement& sample)
        {
            if (m_count == 0)
            {
                m_sum = 0;
                m_overflow = false;
                m_min = sample;
                m_max = sample;
                m_count = 1;
            }
            else if (++m_count == 0)
            {
                m_overflow = true;
                m_sum = 0;
            }
            AddToSum(sample);
            UpdateMinMax(sample, sample);
            m_last = sample;
        }

        // Merges another element's samples, as if they had been added after this element's. The
        // other element may be this one.
        void Add(const StatisticElement& other)
        {
            if (&other == this)
            {
                const StatisticElement copy(other);
                Add(copy);
                return;
            }
            if (other.m_count == 0)
            {
                return;
            }
            if (m_count == 0)
            {
                *this = other;
                return;
            }
            m_max = std::max(m_max, other.m_max);
            m_min = std::min(m_min, other.m_min);
            AddToSum(other.m_sum);
            const TCounter count = static_cast<TCounter>(m_count + other.m_count);
            if (count < m_count)
            {
                *this = other;
                m_overflow = true;
                return;
            }
            m_count = count;
            m_overflow = m_overflow || other.m_overflow;
            m_last = other.m_last;
        }

        StatisticElement& operator+=(const StatisticElement& other)
        {
            Add(other);
            return *this;
        }

        // The texts, min, max and last are kept (they mean nothing while the element is empty).
        void Reset()
        {
            m_count = 0;
            m_sum = 0;
            m_overflow = false;
        }
        void Clear() { Reset(); }

        bool Empty() const { return m_count == 0; }
        TCounter Count() const { return m_count; }

        TAccum Sum() const
        {
            RUV_ASSERT(!Empty());
            return m_sum;
        }

        TElement Average() const
        {
            RUV_ASSERT(!Empty());
            return static_cast<TElement>(Quotient());
        }

        const TElement& Min() const
        {
            RUV_ASSERT(!Empty());
            return m_min;
        }

        const TElement& Max() const
        {
            RUV_ASSERT(!Empty());
            return m_max;
        }

        const TElement& Last() const
        {
            RUV_ASSERT(!Empty());
            return m_last;
        }

        // Replaces out with the front text, "(empty)" or the values the flags select, and the back
        // text. Every selected value is followed by one blank: "last = 3 avg = 3 count = 3 ".
        void ToString(std::string& out, int flags) const
        {
            std::ostringstream text;
            text << m_front;
            if (m_count == 0)
            {
                text << "(empty)";
            }
            else
            {
                if (Mask(flags, c_last))
                    text << "last = " << m_last << ' ';
                if (Mask(flags, c_avg))
                    text << "avg = " << Quotient() << ' ';
                if (Mask(flags, c_min))
                    text << "min = " << m_min << ' ';
                if (Mask(flags, c_max))
                    text << "max = " << m_max << ' ';
                if (Mask(flags, c_sum))
                    text << "sum = " << m_sum << ' ';
                if (Mask(flags, c_count))
                    text << "count = " << m_count << ' ';
                if (Mask(flags, c_overflow) && m_overflow)
                    text << "[!]";
            }
            text << m_back;
            out = text.str();
        }

        std::string ToString(int flags) const
        {
            std::string out;
            ToString(out, flags);
            return out;
        }

        static bool Mask(int flags, int bit) { return (flags & bit) != 0; }

        // Widens the range to take in minCandidate and maxCandidate.
        void UpdateMinMax(const TElement& minCandidate, const TElement& maxCandidate)
        {
            if (maxCandidate > m_max)
                m_max = maxCandidate;
            if (minCandidate < m_min)
                m_min = minCandidate;
        }

    private:
        void AddToSum(TAccum value)
        {
            const TAccum sum = m_sum + value;
            if constexpr (std::is_floating_point<TAccum>::value)
            {
                if ((value > 0 && !(sum > m_sum)) || (value < 0 && !(sum < m_sum)))
                {
                    m_overflow = true;
                }
            }
            m_sum = sum;
        }

        // Integer sums divide as integers, truncating.
        TAccum Quotient() const { return m_sum / static_cast<TAccum>(m_count); }

        // Min, max and last are only read while the element holds samples; they start at zero so
        // that copying an empty element reads nothing indeterminate.
        TElement m_last{};
        TElement m_min{};
        TElement m_max{};
        TAccum m_sum = 0;
        TCounter m_count = 0;
        bool m_overflow = false;
        std::string m_front;
        std::string m_back;
    };

    extern template class StatisticElement<int, long, unsigned int>;
    extern template class StatisticElement<double, double, unsigned int>;
}  // namespace Utils
