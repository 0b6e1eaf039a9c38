// Placeholder until this part is written.
#include "transport/serial_port.h"

std::atomic<int32_t> CPSerialPort::monitor_stop_{0};
CPSerialPort g_serial_port;
CPSerialPort::CPSerialPort() {}
CPSerialPort::~CPSerialPort() {}
int CPSerialPort::OpenPort(const char *, uint32_t, uint8_t, uint8_t, uint8_t) { return 0; }
int CPSerialPort::ClosePort() { return 1; }
void CPSerialPort::SetReadEvent(PlatEvent *e) { data_ready_ = e; }
int CPSerialPort::ReadPort(unsigned char *, int) { return 0; }
int CPSerialPort::WritePort(const unsigned char *, int) { return -1; }
int CPSerialPort::DeviceAlive() const { return 0; }
int CPSerialPort::ComMonitor(void *) { return 0; }
