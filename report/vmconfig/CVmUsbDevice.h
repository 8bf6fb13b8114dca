/*
 * Models a USB device as a node with two signalling values, the auto-connect choice and the
 * connect reason. Equality adds the first to the device comparison and sameAs adds the second.
 */
#pragma once
// USB device of a virtual machine, element USB.
#include "CVmDevice.h"

class QFile;

// The fixed qint32 base lets a variable hold numbers other than these three, so a switch over it
// needs a default.
enum VSO_USB_DEVICE_AUTO_CONNECT_OPTION : qint32 {
    USB_AUTO_CONNECT_NEVER = 0,
    USB_AUTO_CONNECT_ASK = 1,
    USB_AUTO_CONNECT_ALWAYS = 2,
};

enum VSO_USB_DEVICE_CONNECT_REASON : qint32 {
    USB_CONNECT_REASON_NONE = 0,
};

class CVmUsbDevice : public vso::model::Node<CVmUsbDevice, CVmDevice> {
    Q_OBJECT
    VSO_MODEL_CLASS(CVmUsbDevice)
    VSO_SIGNAL_VALUE(VSO_USB_DEVICE_AUTO_CONNECT_OPTION, AutoconnectDevices, m_iAutoConnect)
    VSO_SIGNAL_VALUE(VSO_USB_DEVICE_CONNECT_REASON, ConnectReason, m_iConnectReason)
public:
    VSO_DEVICE_TYPE getDeviceType() const override { return VSO_DEV_USB_DEVICE; }
    // Device equality, then AutoConnect.
    virtual bool operator==(const CVmUsbDevice& other) const;
    void setDefaults() override;
    QList<QObject*> asList() { return {this}; }
    bool sameAs(const CVmUsbDevice& other) const
    {
        return CVmDevice::sameAs(other) && m_iConnectReason == other.m_iConnectReason;
    }

Q_SIGNALS:
    void signalAutoconnectDevicesChanged(VSO_USB_DEVICE_AUTO_CONNECT_OPTION value, QString object_id = QString());
    void signalConnectReasonChanged(VSO_USB_DEVICE_CONNECT_REASON value, QString object_id = QString());

private Q_SLOTS:
    // The slots go through the setters, not the members, so a change that arrives by signal takes
    // the same path as a direct call.
    void slotChangeAutoconnectDevices(VSO_USB_DEVICE_AUTO_CONNECT_OPTION value) { setAutoconnectDevices(value); }
    void slotChangeConnectReason(VSO_USB_DEVICE_CONNECT_REASON value) { setConnectReason(value); }
};
