(function(){window.scrollTo(0,document.body.scrollHeight);return true;})()
