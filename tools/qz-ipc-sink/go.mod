module qz-ipc-sink

go 1.19
