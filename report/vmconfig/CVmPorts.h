#pragma once
// Serial and parallel ports of a virtual machine.
#include "CVmDevice.h"

class QFile;

// How a serial port emulated through a socket operates.
enum VSO_SERIAL_PORT_SOCKET_OPERATION_MODE : qint32 {
    SERIAL_SOCKET_SERVER = 0,
    SERIAL_SOCKET_CLIENT = 1,
};

// Element Serial. SocketMode is written only for a port emulated through a socket (EmulatedType 3).
class CVmSerialPort : public vso::model::Node<CVmSerialPort, CVmPort> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmSerialPort)
    VSO_SIGNAL_VALUE(VSO_SERIAL_PORT_SOCKET_OPERATION_MODE, SocketMode, m_iSocketMode)
    VSO_SIGNAL_VALUE(bool, OperateAtRealSpeed, m_bOperateAtRealSpeed)
public:
    static constexpr uint kSocketEmulation = 3;

    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_SERIAL_PORT; }
    // Port equality, then SocketMode.
    virtual bool operator==(const CVmSerialPort& other) const;
    void setDefaults() override;
    QDomElement toXmlElement(QDomDocument* doc) const override;
    QList<QObject*> asList() { return {this}; }
    void copyUnwrittenFrom(const CVmDevice& other) override;
    bool sameAs(const CVmSerialPort& other) const;

Q_SIGNALS:
    void signalSocketModeChanged(VSO_SERIAL_PORT_SOCKET_OPERATION_MODE value, QString object_id = QString());
    void signalOperateAtRealSpeedChanged(bool value, QString object_id = QString());

private Q_SLOTS:
    void slotChangeSocketMode(VSO_SERIAL_PORT_SOCKET_OPERATION_MODE value) { setSocketMode(value); }
    void slotChangeOperateAtRealSpeed(bool value) { setOperateAtRealSpeed(value); }
};

// Element Parallel.
class CVmParallelPort : public vso::model::Node<CVmParallelPort, CVmPort> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmParallelPort)
public:
    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_PARALLEL_PORT; }
    virtual bool operator==(const CVmParallelPort& other) const { return CVmPort::operator==(other); }
    QList<QObject*> asList() { return {this}; }
};
