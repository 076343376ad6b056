(function(){window.scrollTo(__X__,__Y__);return true;})()
