/*
 * Holds a named parameter value shared across threads, with a flag that marks moves made by
 * automation until the main thread takes them.
 */
#include "KRParameter.h"

KRParameter::KRParameter(std::string name, float value)
    : m_name(std::move(name))
    , m_value(value)
{
}

bool KRParameter::setAutomatedValue(float value) noexcept
{
    // Only a real change raises the flag: writing the value it already holds returns false and
    // leaves the flag as it was.
    if (m_value.exchange(value, std::memory_order_relaxed) == value)
        return false;
    m_automated.store(true, std::memory_order_release);
    return true;
}

std::shared_ptr<KRParameter> KRParameter::frozenCopy() const { return std::make_shared<KRParameter>(m_name, value()); }
