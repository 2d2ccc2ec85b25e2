# The help texts of the toolbox's Help menu.

set help(General.text) {General Help

Pellor Tools for FreeBSD are made of three parts: the display and mouse drivers that make the guest's screen and pointer work well inside a virtual machine, a background service, and this toolbox.

The background service runs while the guest runs. It releases the mouse automatically when the pointer leaves the virtual machine's window, synchronizes the guest's time with the host's when the virtual machine is powered on, and supports drag and drop between the host and the guest.

The toolbox has these tabs:

Devices: connect and disconnect the removable devices of the virtual machine.

Options: set the options of the tools.

Shrink: prepare the partitions of the virtual disks and shrink the disks.

Click the right mouse button anywhere in the toolbox's window to open its pop-up menu, which holds the devices, the options, the entry that minimizes or maximizes the window, the Help menu and Exit.

The menu bar holds:

File > Exit: ends the toolbox.

View > Minimize window: shrinks the window to a small icon. Double-click the icon to get the full window back.

Help > About...: the version of the tools.

Help > General Help..., Devices Help..., Options Help..., Shrink Help...: these texts.

Help > Pellor online...: the product's web site in your browser.

To start the toolbox, type pellor-toolbox in an X terminal.
}
set help(General.urls) [list \
    [list $::pellorURL(support) "Pellor Products Support Pages"] \
    [list $::pellorURL(web) "Pellor Web Site"]]

set help(Devices.text) {Devices Help

The Devices tab lists the removable devices of the virtual machine, such as its floppy drive and CD-ROM drive.

A pressed check box means that the device is connected to the virtual machine. Press a check box to connect the device, release it to disconnect the device. You can do the same from the pop-up menu.

A device connected to this virtual machine cannot be used by the host or by another virtual machine at the same time: to use the floppy drive on the host, disconnect it here first. If a device cannot be connected, it is probably attached to another virtual machine.
}
set help(Devices.urls) $help(General.urls)

set help(Options.text) {Options Help

The Options tab holds one option, time synchronization.

When it is on, the guest's clock is compared with the host's every second, and it is moved forward when it lags behind.

Changing this option needs root. It is meant for guests whose clock runs slow, and it only works when the guest's clock is behind the host's: a guest clock that runs ahead is not moved back.
}
set help(Options.urls) $help(General.urls)

set help(Shrink.text) {Shrink Help

Shrinking a virtual disk gives back to the host the space that the guest no longer uses. It takes two steps.

First, inside the guest, the free space of each chosen partition is prepared: it is filled with files that are removed again afterwards.

Second, the host shrinks the virtual disks. The virtual machine is frozen while this runs.

The Supported partitions tab lists the partitions that can be prepared; the Unsupported partitions tab lists the others with the reason why.

To shrink, press the check boxes of the partitions to prepare in the "Prepare to shrink" column and press "Prepare to shrink". A progress window shows how far the preparation has come; its Cancel button stops it. When the preparation is over, you are asked whether to shrink the disks now. You may answer No and shrink later by preparing again.

A partition is unsupported when it is not on a virtual disk, when its file system cannot be prepared, when it is read-only, or when it is not a local disk partition, such as a network file system.
}
set help(Shrink.urls) $help(General.urls)
