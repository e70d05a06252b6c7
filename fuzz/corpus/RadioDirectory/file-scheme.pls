[playlist]
File1=file:///etc/passwd
