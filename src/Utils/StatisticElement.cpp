#include "Utils/StatisticElement.h"

namespace Utils
{
    namespace StatisticElementDetail
    {
        // Called by every constructor so that a program using the element links this file, which
        // holds the compiled instances.
        void FakeInit()
        {
        }
    }  // namespace StatisticElementDetail

    template class StatisticElement<int, long, unsigned int>;
    template class StatisticElement<double, double, unsigned int>;
}  // namespace Utils
