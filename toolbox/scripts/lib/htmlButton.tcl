# A link label: blue with a hand cursor, red while pressed; releasing over
# it opens the address.

proc htmlButton {w url text} {
    label $w -text $text -foreground blue -cursor hand2
    bind $w <ButtonPress-1> [list $w configure -foreground red]
    bind $w <ButtonRelease-1> [list htmlButtonRelease $w $url %X %Y]
    bind $w <Leave> [list htmlButtonCross $w blue]
    bind $w <Enter> [list htmlButtonCross $w red]
    return $w
}

proc htmlButtonCross {w color} {
    # Only while button 1 is held down.
    if {[$w cget -foreground] eq "blue" && $color eq "blue"} {
        return
    }
    if {$color eq "red" && ![info exists ::htmlButtonPressed($w)]} {
        return
    }
    if {$color eq "blue"} {
        set ::htmlButtonPressed($w) 1
    }
    $w configure -foreground $color
}

proc htmlButtonRelease {w url x y} {
    unset -nocomplain ::htmlButtonPressed($w)
    set inside [expr {[winfo containing $x $y] eq $w}]
    $w configure -foreground blue
    if {$inside} {
        helpOpenURL $url
    }
}
