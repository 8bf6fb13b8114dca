/*
 * Maps serial and parallel ports to XML. The serial port's SocketMode gets special care: its table
 * row never writes it, toXmlElement adds it for socket emulation alone, and copyUnwrittenFrom
 * carries it over for the other emulations, so that a copy made through the text keeps it.
 */
#include "CVmPorts.h"

#include <QMetaType>

VSO_MODEL_TABLE(CVmSerialPort, "Serial",
                VSO_VM_INDEX.required(), VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(),
                VSO_VM_EMULATED_TYPE.required(), VSO_VM_SYSTEM_NAME.required(), VSO_VM_FRIENDLY_NAME.required(),
                VSO_VM_REMOTE.required(), VSO_FIELD(SocketMode).neverWritten(), VSO_FIELD(OperateAtRealSpeed),
                VSO_VM_DESCRIPTION)

VSO_MODEL_TABLE(CVmParallelPort, "Parallel",
                VSO_VM_INDEX.required(), VSO_VM_ENABLED.required(), VSO_VM_CONNECTED.required(),
                VSO_VM_EMULATED_TYPE.required(), VSO_VM_SYSTEM_NAME.required(), VSO_VM_FRIENDLY_NAME.required(),
                VSO_VM_REMOTE.required(), VSO_VM_DESCRIPTION)

bool CVmSerialPort::operator==(const CVmSerialPort& other) const
{
    return CVmPort::operator==(other) && m_iSocketMode == other.m_iSocketMode;
}

void CVmSerialPort::setDefaults()
{
    // The enum is registered when the first serial port sets its defaults; the static flag spares
    // later ones the call.
    ModelNodeBase::setDefaults();
    static bool registered = false;
    if (!registered) {
        qRegisterMetaType<VSO_SERIAL_PORT_SOCKET_OPERATION_MODE>("VSO_SERIAL_PORT_SOCKET_OPERATION_MODE");
        registered = true;
    }
}

QDomElement CVmSerialPort::toXmlElement(QDomDocument* doc) const
{
    QDomElement element = ModelNodeBase::toXmlElement(doc);
    // A null element cannot take a child, and a port of another emulation type gets no SocketMode
    // element.
    if (element.isNull() || getEmulatedType() != kSocketEmulation)
        return element;
    QDomElement mode = doc->createElement(QStringLiteral("SocketMode"));
    mode.appendChild(doc->createTextNode(vso::model::Codec<VSO_SERIAL_PORT_SOCKET_OPERATION_MODE>::toText(m_iSocketMode)));
    // Keeps the order of the table, where SocketMode stands before OperateAtRealSpeed.
    element.insertBefore(mode, element.firstChildElement(QStringLiteral("OperateAtRealSpeed")));
    return element;
}

void CVmSerialPort::copyUnwrittenFrom(const CVmDevice& other)
{
    CVmPort::copyUnwrittenFrom(other);
    if (const auto* port = qobject_cast<const CVmSerialPort*>(&other))
        setSocketMode(port->getSocketMode());
}

bool CVmSerialPort::sameAs(const CVmSerialPort& other) const
{
    // SocketMode is already compared, because the base template applies this class's operator==.
    return CVmDevice::sameAs(other) && m_bOperateAtRealSpeed == other.m_bOperateAtRealSpeed;
}
